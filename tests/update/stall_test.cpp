// The stall rule on a clock of the test's own: which trickles, silences and bursts it ends, and
// when. The rule at work on real transfers is in connection_test.cpp.
#include "update/stall.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using update::StallWatch;

namespace {

using namespace std::chrono_literals;

// Ten minutes of transfers watched by the launcher's rule (32 KiB in 30 s): `streams` transfers
// each take `per_second(s)` bytes in second s, spread over `asks` questions a second. The time in
// seconds of the first stall, if any.
std::optional<double> first_stall(const std::function<std::uint64_t(int)>& per_second, int streams = 1,
                                  int asks = 1) {
  StallWatch watch(30s, 32 * 1024);
  const StallWatch::Clock::time_point start{};
  watch.begin(start);
  for (int s = 0; s < 600; ++s) {
    for (int k = 1; k <= asks; ++k) {
      for (int i = 0; i < streams; ++i) watch.took(per_second(s) / static_cast<std::uint64_t>(asks));
      auto now = start + std::chrono::seconds(s) + std::chrono::milliseconds(1000 * k / asks);
      if (watch.stalled(now)) return std::chrono::duration<double>(now - start).count();
    }
  }
  return std::nullopt;
}

}  // namespace

TEST(StallWatch, EndsWhatBringsTooLittleInAnyWindow) {
  struct {
    const char* name;
    std::function<std::uint64_t(int)> per_second;
    int streams = 1, asks = 1;
    std::optional<double> earliest{}, latest{};  // none: never stalled
  } cases[] = {
      // Time to the first byte counts: the window runs from the start of the request.
      {"nothing at all, a server that never answers", [](int) { return 0; }, 1, 1, 30, 30},
      {"2 bytes a second", [](int) { return 2; }, 1, 1, 30, 30},
      {"1000 bytes a second, just under the floor", [](int) { return 1000; }, 1, 1, 30, 30},
      {"1100 bytes a second, just over it", [](int) { return 1100; }},
      {"fast, then nothing from the 60th second on", [](int s) { return s < 60 ? 1 << 20 : 0; }, 1, 1, 90,
       92},
      {"the same, asked a thousand times a second", [](int s) { return s < 60 ? 1 << 20 : 0; }, 1, 1000, 90,
       92},
      {"40 KiB at once every 20 s", [](int s) { return s % 20 == 0 ? 40 << 10 : 0; }},
      {"40 KiB at once every 40 s", [](int s) { return s % 40 == 0 ? 40 << 10 : 0; }, 1, 1, 30, 42},
      // The floor holds for the transfers together: one slow stream beside others is no stall.
      {"one stream of 600 bytes a second", [](int) { return 600; }, 1, 1, 30, 30},
      {"two streams of 600 bytes a second", [](int) { return 600; }, 2},
  };
  for (const auto& c : cases) {
    auto stalled = first_stall(c.per_second, c.streams, c.asks);
    if (!c.earliest) {
      EXPECT_FALSE(stalled) << c.name << ": stalled at " << *stalled << " s";
      continue;
    }
    ASSERT_TRUE(stalled) << c.name;
    EXPECT_GE(*stalled, *c.earliest) << c.name;
    EXPECT_LE(*stalled, *c.latest) << c.name;
  }
}

TEST(StallWatch, SaysWhatTheFloorAndTheWindowAre) {
  EXPECT_EQ(StallWatch(30s, 32 * 1024).message(), "stalled: less than 32 KiB in the last 30 s");
  EXPECT_EQ(StallWatch(1s, 1000).message(), "stalled: less than 1000 bytes in the last 1 s");
}
