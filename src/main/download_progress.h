// The downloads' progress as the player reads it. Each file starts with the message
// "Скачиваю {}" at the fraction i/n; while it downloads, further messages, at most ten a
// second, move the bar within its share, and the line under the bar tells the megabytes done
// of all and the speed over the last few seconds. Neither ever goes back. A file brought up to
// date by a patch counts the patch's bytes, until it falls back to the whole file.
//
// Used on the job's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manifest.h"
#include "progress.h"
#include "step.h"

class Downloads {
 public:
  Downloads(ProgressSender& sender, const Manifest& manifest, const std::vector<Step>& steps);

  // The file now downloading is fetched whole after all, with `size` bytes to decode.
  void fall_back(std::uint64_t size);
  // The download of step `i` begins.
  void start(size_t i);
  // The file now downloading has `decoded` bytes.
  void update(std::uint64_t decoded);

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::milliseconds(100);
  static constexpr auto kSpeedWindow = std::chrono::seconds(3);

  void send();
  // One decimal, with the decimal comma of Russian text.
  static std::string megabytes(double bytes);

  ProgressSender& sender_;
  std::vector<std::string> names_;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t total_ = 0, finished_ = 0, done_ = 0, counted_ = 0;
  size_t file_ = 0;
  float fraction_ = 0;
  std::optional<std::uint64_t> last_decoded_;
  Clock::time_point sent_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};
