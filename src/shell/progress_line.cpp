/*
 * Turns the transfers' events into the Status messages that the screen draws. Most events only
 * change byte counts and mark a message as due; tick() sends it once kEvery has passed, while a
 * new named file or a change of pause goes out at once. flying_ and order_ change together, so the
 * first entry of order_ is the earliest start still in flight. send() gathers the counts, and
 * shown_ and fraction_ only grow there.
 */
#include "shell/progress_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sizes.h"

namespace shell {

using update::Manifest;
using update::Step;

std::string offline_text(std::chrono::milliseconds waited) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  char text[32];
  // Part seconds are dropped and minutes do not roll into hours: 75,999 ms reads "1:15", an hour
  // "60:00".
  std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return std::string("Нет связи с сервером, жду… ") + text;
}

ProgressLine::ProgressLine(ProgressSender& sender, const Manifest& manifest, const std::vector<Step>& files,
                           const update::DownloadControl* control)
    : sender_(sender), manifest_(manifest), files_(files), control_(control) {
  for (const auto& file : files)
    total_ = saturated_sum(total_, file.patch ? file.patch->size : manifest.files.at(file.name).size);
}

void ProgressLine::started(size_t i) {
  const Step& step = files_[i];
  std::uint64_t whole = manifest_.files.at(step.name).size;
  std::uint64_t since = starts_++;
  flying_[i] = File{.size = step.patch ? step.patch->size : whole, .whole = whole, .since = since};
  order_[since] = i;
  send_if_renamed();
}

void ProgressLine::fell_back(size_t i) {
  auto flying = flying_.find(i);
  if (flying == flying_.end()) return;
  File& file = flying->second;
  // The patch's size leaves the total and the whole file's enters: with a patch of 10 and a file
  // of 200, a total of 500 becomes 690.
  total_ = saturated_sum(total_ - file.size, file.whole);
  file.size = file.whole;
  file.done = 0;
  // The next report then only sets a baseline, and the speed does not count it.
  file.last.reset();
  due_ = true;
}

void ProgressLine::finished(size_t i) {
  auto file = flying_.find(i);
  if (file == flying_.end()) return;
  finished_ = saturated_sum(finished_, file->second.size);
  // Erased first, because the place is read through the iterator that the next line invalidates.
  order_.erase(file->second.since);
  flying_.erase(file);
  due_ = true;
  send_if_renamed();
}

void ProgressLine::progress(size_t i, std::uint64_t done) {
  auto flying = flying_.find(i);
  if (flying == flying_.end()) return;
  File& file = flying->second;
  // Speed counts what came over the network: not the first report of a file, which may hold
  // the kept bytes of an earlier try, nor a fall back to byte 0.
  if (file.last && done > *file.last) counted_ += done - *file.last;
  file.last = done;
  if (done != file.done) due_ = true;
  file.done = std::min(done, file.size);
}

void ProgressLine::tick() {
  bool paused = control_ && control_->paused.load();
  if (paused != paused_) {
    paused_ = paused;
    // A paused download holds no reason to keep the machine awake.
    if (paused) awake_.reset();
    else awake_.emplace();
    return send();
  }
  // A change that comes too early stays due, and a later tick sends it.
  if (due_ && Clock::now() - sent_ >= kEvery) send();
}

void ProgressLine::offline(std::chrono::milliseconds waited) {
  std::string line = offline_text(waited);
  // Waits within the same second give the same text and cause no further message.
  if (line == offline_) return;
  offline_ = std::move(line);
  due_ = true;
}

void ProgressLine::online() {
  offline_.reset();
  due_ = true;
}

const std::string* ProgressLine::named() const {
  if (order_.empty()) return nullptr;
  return &files_[order_.begin()->second].name;
}

void ProgressLine::send_if_renamed() {
  const std::string* now = named();
  // text_ holds the name last sent, so the end of a file other than the named one sends nothing
  // here.
  if (now && "Скачиваю " + *now != text_) send();
}

void ProgressLine::send() {
  sent_ = Clock::now();
  due_ = false;
  if (const std::string* now = named()) text_ = "Скачиваю " + *now;
  std::uint64_t done = finished_;
  for (const auto& [i, file] : flying_) done = saturated_sum(done, file.done);
  // After a fallback the sum can drop, say from 100 to 60; 100 stays shown until the sum passes
  // it.
  shown_ = std::max(shown_, std::min(done, total_));
  if (total_ > 0) {
    float share = static_cast<float>(static_cast<double>(shown_) / static_cast<double>(total_));
    // Full only once everything is in place, which the next step says.
    fraction_ = std::max(fraction_, std::min(share, std::nextafter(1.0f, 0.0f)));
  }
  // The front stays the newest sample at least kSpeedWindow old, once there is one. With samples
  // at 0, 1, 2 and 4.2 s, the one at 0 goes and the speed is measured from 1 s. The first message
  // has a single sample, hence no elapsed time and speed 0.
  samples_.push_back({sent_, counted_});
  while (samples_.size() > 2 && sent_ - samples_[1].first >= kSpeedWindow) samples_.pop_front();
  double seconds = std::chrono::duration<double>(sent_ - samples_.front().first).count();
  double speed = seconds > 0 ? static_cast<double>(counted_ - samples_.front().second) / seconds : 0;
  std::string done_of_all =
      megabytes(static_cast<double>(shown_)) + " из " + megabytes(static_cast<double>(total_)) + " МБ";
  // A pause takes precedence over the offline line.
  if (paused_) return send_status(sender_, text_, fraction_, "Пауза · " + done_of_all, true);
  if (offline_) return send_status(sender_, text_, fraction_, *offline_, true);
  send_status(sender_, text_, fraction_, done_of_all + " · " + megabytes(speed) + " МБ/с", true);
}

std::string ProgressLine::megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / static_cast<double>(kMiB));
  std::string out = text;
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

}  // namespace shell
