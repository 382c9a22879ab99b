// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The stall rule: when a download has stalled. Downloads that together take fewer than `floor`
// useful bytes (body bytes handed on, never headers) in any stretch of `window` have stalled,
// counted from the moment the watch begins: a server that accepts a request and never answers
// stalls after one window, as one that trickles below the floor does. A stall is a failure that
// may pass, tried again like a connection that broke.
//
// One watch may count several transfers together; the floor is then met by their sum, so one
// slow stream beside fast ones is no stall. A watch is used on one thread: every transfer that
// feeds it reports from there (libcurl calls back on the thread that drives its transfers).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace update {

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;

  StallWatch(std::chrono::seconds window, std::uint64_t floor);

  // Starts afresh at `now`: nothing taken yet, a whole window ahead.
  void begin(Clock::time_point now);
  // Counts `bytes` more useful bytes, of whichever transfer took them.
  void took(std::uint64_t bytes) { total_ += bytes; }
  // Whether less than the floor came in the last window before `now`. Asked now and then: the
  // answer is as fine as the asking (libcurl's progress callback asks about once a second even
  // when nothing arrives). Never stalled before `begin` or within a window of it.
  bool stalled(Clock::time_point now);

  // Takes `floor` from now on, in place of the one it was made with.
  void floor(std::uint64_t floor) { floor_ = floor; }

  // What the player reads: "stalled: less than 32 KiB in the last 30 s".
  std::string message() const;

 private:
  struct Mark {
    Clock::time_point at;
    std::uint64_t total;
  };
  std::chrono::seconds window_;
  std::uint64_t floor_;
  std::uint64_t total_ = 0;
  // The count at moments a sixteenth of a window apart at least, oldest first: the first is the
  // last one at or before a window ago, the rest are newer. At most seventeen or so.
  std::deque<Mark> marks_;
};

}  // namespace update
