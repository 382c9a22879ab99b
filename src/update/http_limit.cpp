// The speed limit over every exchange together: the bucket the bodies' pieces are taken from, and
// the stall floor while it holds them back.
#include "update/http_limit.h"

#include <algorithm>

namespace update {

namespace http_internal {

void Bucket::fill(Clock::time_point now) {
  std::uint64_t rate = limit();
  if (rate > 0)
    bytes =
        std::min<double>(static_cast<double>(kLimitBurst),
                         bytes + static_cast<double>(rate) * std::chrono::duration<double>(now - at).count());
  else bytes = kLimitBurst;
  at = now;
}

bool Bucket::take(size_t size) {
  if (paused()) return false;
  if (limit() == 0) return true;
  fill(Clock::now());
  if (bytes <= 0) return false;
  bytes -= static_cast<double>(size);
  return true;
}

std::chrono::milliseconds Bucket::until_filled() const {
  std::uint64_t rate = limit();
  if (rate == 0 || bytes > 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(static_cast<std::int64_t>(-bytes * 1000 / static_cast<double>(rate)) + 1);
}

std::uint64_t held_stall_floor(std::uint64_t limit, const Timing& timing) {
  if (limit == 0) return timing.stall_floor;
  std::uint64_t most = limit * static_cast<std::uint64_t>(timing.stall.count()) / 2;
  return std::min(timing.stall_floor, std::max<std::uint64_t>(most, 1));
}

}  // namespace http_internal

}  // namespace update
