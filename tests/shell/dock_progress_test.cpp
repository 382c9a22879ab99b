/*
 * Feeds a scripted run of stages and times to one DockPace and checks after each whether a new bar
 * is to be drawn. Times are passed in, so the test never sleeps.
 */
#include "shell/dock_progress.h"

#include <gtest/gtest.h>

using shell::DockBar;
using shell::DockPace;
using shell::kDockEvery;
using shell::Stage;

namespace {

// The third field, the download line, is what earns a bar: the "Проверяю файлы" step has a
// fraction but no such line.
Stage downloading(float fraction) { return Stage{Stage::Working{"Скачиваю a", fraction, "1,0 из 2,0 МБ"}}; }

TEST(DockProgress, TheBarFollowsTheDownloadAtAModestPace) {
  using std::chrono::milliseconds;
  const DockPace::Clock::time_point start{};
  struct {
    const char* name;
    Stage stage;
    // Offset from `start`; the download ends 1 ms after the full bar was drawn, so its removal
    // cannot have waited for kDockEvery.
    milliseconds at;
    // nullopt means nothing to redraw, while an empty DockBar{} is a change that takes the bar
    // away.
    std::optional<DockBar> drawn;
  } steps[] = {
      {"before any job nothing is drawn", Stage{Stage::NeedFolder{}}, milliseconds(0), std::nullopt},
      {"a step without a download line has no bar", Stage{Stage::Working{"Проверяю файлы", 0.5f}},
       milliseconds(10), std::nullopt},
      {"the bar appears at once", downloading(0.1f), milliseconds(20), DockBar{10}},
      {"a move within the pause waits", downloading(0.3f), milliseconds(20) + kDockEvery / 2, std::nullopt},
      {"after the pause it is drawn", downloading(0.3f), milliseconds(20) + kDockEvery, DockBar{30}},
      {"less than a percent is not a change", downloading(0.305f), milliseconds(20) + 3 * kDockEvery,
       std::nullopt},
      {"a fraction past the end is drawn full", downloading(1.5f), milliseconds(20) + 4 * kDockEvery,
       DockBar{100}},
      {"the bar goes at once when the download ends", Stage{Stage::Ready{}},
       milliseconds(21) + 4 * kDockEvery, DockBar{}},
      {"and stays gone", Stage{Stage::Failed{"x"}}, milliseconds(22) + 9 * kDockEvery, std::nullopt},
  };
  // Shared by all steps, so their order matters: 0.305 yields nothing only because 30 was drawn
  // before.
  DockPace pace;
  for (const auto& s : steps) {
    auto drawn = pace.next(s.stage, start + s.at);
    EXPECT_EQ(drawn, s.drawn) << s.name;
  }
}

}  // namespace
