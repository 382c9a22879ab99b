// The stall floor while a speed limit holds the downloads back, as a table.
#include "update/http_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

using update::Timing;
using update::http_internal::held_stall_floor;

namespace {

using namespace std::chrono_literals;

// A download held to its limit is no stall: under a limit the floor is half what the limit lets
// come over the window, never above the floor without one and never nothing.
TEST(HttpLimitTest, TheStallFloorStaysWithinWhatTheLimitLetsCome) {
  struct {
    const char* name;
    std::uint64_t limit;
    std::chrono::seconds window;
    std::uint64_t floor, held;
  } cases[] = {
      {"no limit", 0, 30s, 32 * 1024, 32 * 1024},
      {"a limit far above the floor", 1024 * 1024, 30s, 32 * 1024, 32 * 1024},
      {"a limit whose half window is just above the floor", 3 * 1024, 30s, 32 * 1024, 32 * 1024},
      {"a limit whose half window is below the floor", 2 * 1024, 30s, 32 * 1024, 30 * 1024},
      {"1 KiB a second", 1024, 30s, 32 * 1024, 15 * 1024},
      {"a byte a second", 1, 30s, 32 * 1024, 15},
      {"a byte a second over a one-second window", 1, 1s, 32 * 1024, 1},
      {"no limit and another floor", 0, 10s, 100, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timing timing;
    timing.stall = c.window;
    timing.stall_floor = c.floor;
    EXPECT_EQ(held_stall_floor(c.limit, timing), c.held);
  }
}

}  // namespace
