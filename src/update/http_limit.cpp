// The player's pause and speed limit over every exchange together: the bucket the bodies' pieces
// are taken from, and holding the exchanges back and letting them go on.
#include "update/http_limit.h"

#include <curl/curl.h>

#include <algorithm>

#include "update/http_engine.h"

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

bool Http::State::follow_pause() {
  if (bucket.paused()) {
    for (Running& r : running)
      if (r.added && !r.held) {
        curl_easy_pause(r.handle.get(), CURLPAUSE_ALL);
        r.held = true;
      }
    paused = true;
    return true;
  }
  if (!paused) return false;
  paused = false;
  for (Running& r : running) {
    if (!r.added) r.added = curl_multi_add_handle(multi.get(), r.handle.get()) == CURLM_OK;
  }
  // The pause was no stall: the watch begins again.
  if (!running.empty()) stall.begin(StallWatch::Clock::now());
  return false;
}

std::chrono::milliseconds Http::State::follow_limit(std::chrono::milliseconds wait) {
  bucket.fill(http_internal::Bucket::Clock::now());
  stall.floor(http_internal::held_stall_floor(bucket.limit(), timing));
  if (bucket.bytes <= 0) return std::min(wait, bucket.until_filled());
  for (Running& r : running)
    if (r.held) {
      r.held = false;
      // libcurl may hand a kept piece over from here, which may hold the exchange again.
      curl_easy_pause(r.handle.get(), CURLPAUSE_CONT);
    }
  return wait;
}

}  // namespace update
