/*
 * Turns byte counts and busy times into rates and compares them, changing no state: whoever fills
 * the counts and the window must keep them current.
 */
#include "update/server_rates.h"

#include <algorithm>

#include "update/limits.h"

namespace update {

std::optional<double> ServerState::shown() const {
  double seconds = std::chrono::duration<double>(busy).count();
  if (seconds <= 0 || wire == 0) return std::nullopt;
  return static_cast<double>(wire) / seconds;
}

std::optional<double> ServerState::lately(std::chrono::milliseconds slow_window) const {
  if (window.size() < 2) return std::nullopt;
  auto span = window.back().first - window.front().first;
  if (span < slow_window) return std::nullopt;
  // The marks hold running totals, so only their difference counts: 100 then 600 bytes, 10 s
  // apart, give 50.
  return static_cast<double>(window.back().second - window.front().second) /
         std::chrono::duration<double>(span).count();
}

bool is_slow(double lately, double best, bool held) { return !held && lately * kSlowerThanBest < best; }

bool worth_handing_over(std::uint64_t left, double offered, double there, size_t sharing, bool held) {
  // Zero sharing counts as one, avoiding a division by zero; 900 over 3 transfers gives 300 each.
  double share = there / static_cast<double>(std::max<size_t>(sharing, 1));
  return !held && left >= kWorthHandingOver && offered >= kHandOverGain * share;
}

}  // namespace update
