// The retry policy of every request to the update server. A failure that may pass (no
// connection, a reset, a stall, a body cut short, an answer 408, 429, 500, 502, 503 or 504) is
// tried twice more: after the pauses of `Timing` (1 s, then 4 s), or after the pause the server
// asks for in Retry-After, at most `Timing::longest_retry_after` (30 s). Any other failure is
// final at once.
#pragma once

#include <chrono>
#include <optional>

#include "update/timing.h"

namespace update {

inline constexpr int kRetries = 2;

// The tries of one request.
class Tries {
 public:
  explicit Tries(const Timing& timing) : timing_(timing) {}

  // After a try that failed in a way that may pass, with the server's Retry-After (0 when it
  // gave none): the pause before the next try, or nothing when no try is left.
  std::optional<std::chrono::milliseconds> pause_after(std::chrono::seconds retry_after);

  // Tries made so far, this one included.
  int made() const { return failed_ + 1; }

 private:
  Timing timing_;
  int failed_ = 0;
};

}  // namespace update
