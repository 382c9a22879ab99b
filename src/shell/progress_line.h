// The downloads' progress as the player reads it, told by the transfers as they go. The text
// names a file in flight, "Скачиваю {}": the one in flight longest. The bar stands at the share
// of all the bytes to download that are done, and the line under it tells the megabytes done of
// all and the speed over the last few seconds: "12,5 из 310,0 МБ · 4,2 МБ/с". A message goes at
// once when the named file changes, else at most ten a second; neither the bar nor the megabytes
// ever go back. A file brought up to date by a patch counts the patch's bytes, until it falls
// back to the whole file. While the transfers wait for the network to come back, the line under
// the bar says so instead, with the time waited: "Нет связи с сервером, жду… 0:35"; while the player
// pauses them, "Пауза · 12,5 из 310,0 МБ". It keeps the Mac awake while the files download, and
// lets it sleep while the player pauses them.
//
// Used on the job's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/progress.h"
#include "shell/stay_awake.h"
#include "update/download_control.h"
#include "update/manifest.h"
#include "update/step.h"
#include "update/transfers.h"

namespace shell {

// The line under the bar while the job waits for the network: "Нет связи с сервером, жду… 0:35",
// the time waited in minutes and seconds.
std::string offline_text(std::chrono::milliseconds waited);

class ProgressLine final : public update::Watcher {
 public:
  // Holds `manifest` and `files`, which outlive it; keeps a state only for the files in flight.
  ProgressLine(ProgressSender& sender, const update::Manifest& manifest,
               const std::vector<update::Step>& files, const update::DownloadControl* control = nullptr);

  void started(size_t i) override;
  void fell_back(size_t i) override;
  void finished(size_t i) override;
  void progress(size_t i, std::uint64_t done) override;
  void tick() override;
  void offline(std::chrono::milliseconds waited) override;
  void online() override;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::milliseconds(100);
  static constexpr auto kSpeedWindow = std::chrono::seconds(3);

  // A file in flight.
  struct File {
    std::uint64_t size = 0;   // the bytes it counts: its patch's, or its own
    std::uint64_t whole = 0;  // its own, should a patch fall back
    std::uint64_t done = 0;
    std::optional<std::uint64_t> last{};  // the last report, for the speed
    std::uint64_t since = 0;              // its place in the order of starts
  };

  // The name of the file in flight longest, if any is.
  const std::string* named() const;
  void send_if_renamed();
  void send();
  // One decimal, with the decimal comma of Russian text.
  static std::string megabytes(double bytes);

  ProgressSender& sender_;
  const update::Manifest& manifest_;
  const std::vector<update::Step>& files_;
  std::map<size_t, File> flying_;          // by the file's index
  std::map<std::uint64_t, size_t> order_;  // the files in flight by their place in the order of starts
  std::uint64_t finished_ = 0;             // the bytes of the files done
  std::uint64_t total_ = 0, counted_ = 0, shown_ = 0, starts_ = 0;
  float fraction_ = 0;
  std::string text_;
  std::optional<std::string> offline_{};  // the line under the bar while the network is gone
  bool due_ = false;                      // something changed since the last message
  Clock::time_point sent_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  const update::DownloadControl* control_;
  bool paused_ = false;  // as last shown
  std::optional<StayAwake> awake_{std::in_place};
};

}  // namespace shell
