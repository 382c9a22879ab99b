/*
 * Reduces each stage to a whole percent or no bar, and returns it only when it differs from the
 * last one returned.
 */
#include "shell/dock_progress.h"

#include <algorithm>
#include <cmath>

namespace shell {

std::optional<DockBar> DockPace::next(const Stage& stage, Clock::time_point now) {
  DockBar bar{};
  if (const auto* working = std::get_if<Stage::Working>(&stage.value); working && !working->detail.empty())
    bar.percent = static_cast<int>(std::floor(std::clamp(working->fraction, 0.0f, 1.0f) * 100));
  if (bar == shown_) return std::nullopt;
  bool appears_or_goes = bar.percent.has_value() != shown_.percent.has_value();
  // A bar held back leaves shown_ untouched, so a later call can still return it.
  if (!appears_or_goes && now - drawn_ < kDockEvery) return std::nullopt;
  shown_ = bar;
  drawn_ = now;
  return bar;
}

}  // namespace shell
