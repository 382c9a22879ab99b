// The download's progress on the Mac's Dock icon, so that a player who turned to another window
// still sees how far it is: a bar over the icon while files download, the plain icon otherwise.
// The bar follows the stage the window shows (a Working stage with a line under its bar is a
// download), redrawn when it moves by a whole percent, at most kDockEvery; it appears and goes at
// once. Elsewhere nothing is drawn.
//
// Used on the UI thread (AppKit draws the Dock tile there alone).
#pragma once

#include <chrono>
#include <optional>

#include "shell/app.h"

namespace shell {

inline constexpr std::chrono::milliseconds kDockEvery{500};

// What the Dock shows: the bar at `percent` (0 to 100), or nothing.
struct DockBar {
  std::optional<int> percent;
  bool operator==(const DockBar&) const = default;
};

// Decides when the Dock icon is redrawn; the window's frames tell it each stage they show.
class DockPace {
 public:
  using Clock = std::chrono::steady_clock;
  // The bar to draw now for `stage`, when it is not the one drawn last and may be drawn.
  std::optional<DockBar> next(const Stage& stage, Clock::time_point now);

 private:
  DockBar shown_{};
  Clock::time_point drawn_{};
};

// Draws `bar` on the Dock icon: one file per platform.
void show_dock_bar(const DockBar& bar);

}  // namespace shell
