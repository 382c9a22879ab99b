/*
 * Turns byte counts of the file in transfer into status messages, at a limited rate. The
 * constructor fixes names and expected sizes in step order; start selects the file that update and
 * fall_back then work on. Bytes for the bar and bytes for the speed are counted apart, so resumed
 * bytes move the bar without inflating the speed.
 */
#include "download_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sizes.h"

Downloads::Downloads(ProgressSender& sender, const Manifest& manifest, const std::vector<Step>& steps)
    : sender_(sender) {
  for (const auto& step : steps) {
    names_.push_back(step.name);
    sizes_.push_back(step.patch ? step.patch->size : manifest.files.at(step.name).size);
    total_ = saturated_sum(total_, sizes_.back());
  }
}

void Downloads::fall_back(std::uint64_t size) {
  total_ = saturated_sum(total_ - sizes_[file_], size);
  sizes_[file_] = size;
  last_decoded_.reset();
}

void Downloads::start(size_t i) {
  // Adds just the previous file's size, so files must be started one by one in step order.
  if (i > 0) finished_ = saturated_sum(finished_, sizes_[i - 1]);
  file_ = i;
  last_decoded_.reset();
  fraction_ = static_cast<float>(i) / static_cast<float>(names_.size());
  send();
}

void Downloads::update(std::uint64_t decoded) {
  // Speed counts what came over the network: not the first report of a file, which may
  // hold the kept bytes of an earlier try, nor a fall back to byte 0.
  if (last_decoded_ && decoded > *last_decoded_) counted_ += decoded - *last_decoded_;
  last_decoded_ = decoded;
  auto now = Clock::now();
  if (now - sent_ < kEvery) return;
  std::uint64_t size = sizes_[file_];
  float n = static_cast<float>(names_.size());
  double within = size > 0 ? static_cast<double>(std::min(decoded, size)) / static_cast<double>(size) : 0;
  float next = static_cast<float>(file_ + 1) / n;
  float fraction = static_cast<float>((static_cast<double>(file_) + within) / static_cast<double>(n));
  // Second of four files, half decoded: (1 + 0.5) / 4 = 0.375. The cap just below 2/4 keeps the
  // bar inside this file's share until the next start.
  fraction_ = std::max(fraction_, std::min(fraction, std::nextafter(next, 0.0f)));
  done_ = std::max(done_, saturated_sum(finished_, std::min(decoded, size)));
  send();
}

void Downloads::send() {
  sent_ = Clock::now();
  done_ = std::max(done_, finished_);
  samples_.push_back({sent_, counted_});
  while (samples_.size() > 2 && sent_ - samples_[1].first >= kSpeedWindow) samples_.pop_front();
  // The front sample is the newest one at least kSpeedWindow old, or the first sent while none is.
  // A lone sample spans zero seconds and gives speed 0.
  double seconds = std::chrono::duration<double>(sent_ - samples_.front().first).count();
  double speed = seconds > 0 ? static_cast<double>(counted_ - samples_.front().second) / seconds : 0;
  send_status(sender_, "Скачиваю " + names_[file_], fraction_,
              megabytes(static_cast<double>(done_)) + " из " + megabytes(static_cast<double>(total_)) +
                  " МБ · " + megabytes(speed) + " МБ/с");
}

std::string Downloads::megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / static_cast<double>(kMiB));
  std::string out = text;
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}
