// Used by the HTTP client's own files (and their test) only: the player's pause and speed limit
// over every exchange together, and what the stall rule asks while a limit holds them back.
// Used on the thread that runs the exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "update/download_control.h"
#include "update/limits.h"
#include "update/timing.h"

namespace update::http_internal {

// The speed limit over every exchange together: a bucket of bytes that fills at the limit's rate
// up to kLimitBurst. A body piece is taken while the bucket holds any bytes (it may go below
// nothing by one piece); otherwise the exchange waits, paused, until it fills again.
struct Bucket {
  using Clock = std::chrono::steady_clock;
  const DownloadControl* control = nullptr;
  double bytes = kLimitBurst;
  Clock::time_point at = Clock::now();

  std::uint64_t limit() const { return control ? control->limit.load() : 0; }
  bool paused() const { return control && control->paused.load(); }
  void fill(Clock::time_point now);
  // Whether `size` bytes may be taken now; they are counted when they may.
  bool take(size_t size);
  // How long until the bucket holds a byte again.
  std::chrono::milliseconds until_filled() const;
};

// The stall floor while the bodies together take at most `limit` bytes a second (0: no limit). A
// download held to its limit is no stall: the floor is within what the limit lets come.
std::uint64_t held_stall_floor(std::uint64_t limit, const Timing& timing);

}  // namespace update::http_internal
