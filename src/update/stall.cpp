#include "update/stall.h"

namespace update {

StallWatch::StallWatch(std::chrono::seconds window, std::uint64_t floor) : window_(window), floor_(floor) {}

void StallWatch::begin(Clock::time_point now) {
  total_ = 0;
  marks_.assign(1, Mark{now, 0});
}

bool StallWatch::stalled(Clock::time_point now) {
  if (marks_.empty()) return false;
  // Marks close together would tell nothing more, and a fast transfer asks thousands of times a
  // second.
  if (now - marks_.back().at >= window_ / 16) marks_.push_back(Mark{now, total_});
  Clock::time_point from = now - window_;
  if (marks_.front().at > from) return false;
  while (marks_.size() > 1 && marks_[1].at <= from) marks_.pop_front();
  // Counted from the last mark at or before a window ago: a stretch a little longer than the
  // window at most, never shorter.
  return total_ - marks_.front().total < floor_;
}

std::string StallWatch::message() const {
  std::string floor =
      floor_ % 1024 == 0 ? std::to_string(floor_ / 1024) + " KiB" : std::to_string(floor_) + " bytes";
  return "stalled: less than " + floor + " in the last " + std::to_string(window_.count()) + " s";
}

}  // namespace update
