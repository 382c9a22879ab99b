// The rules that move transfers between servers by the rates they show, each as a table.
#include "update/server_rates.h"

#include <gtest/gtest.h>

#include "update/limits.h"

using update::is_slow;
using update::kWorthHandingOver;
using update::worth_handing_over;

namespace {

// The bound is strict: with a best of 1e6 a quarter is 250e3, so 249e3 is slow and 250e3 is not.
TEST(ServerRates, AServerIsSlowBelowAQuarterOfTheBestWhileNoLimitOrPauseHolds) {
  const struct {
    const char* name;
    double lately, best;
    // A hold outweighs the rates: 100e3 against 10e6 is slow until this flag is set.
    bool held, slow;
  } cases[] = {
      {"far below", 100e3, 10e6, false, true},
      {"just below a quarter", 249e3, 1e6, false, true},
      {"a quarter", 250e3, 1e6, false, false},
      {"half", 500e3, 1e6, false, false},
      {"faster than the best", 2e6, 1e6, false, false},
      {"nothing lately", 0, 1e6, false, true},
      {"far below, paused or limited", 100e3, 10e6, true, false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const auto& c : cases) EXPECT_EQ(is_slow(c.lately, c.best, c.held), c.slow) << c.name;
}

// Both bounds are inclusive: exactly kWorthHandingOver left and exactly twice the share suffice.
TEST(ServerRates, AnIdleServerTakesOverNearTheEndWhereEnoughIsLeftAndItOffersTwiceTheShare) {
  const struct {
    const char* name;
    std::uint64_t left;
    double offered, there;
    // Divides the rate there: 2e6 among 4 is 500e3 each, so an offer of 1e6 is enough and 0.9e6 is
    // not. A count of 0 acts as 1, so 1.9e6 against 1e6 falls short.
    size_t sharing;
    bool held, worth;
  } cases[] = {
      {"twice the rate there", kWorthHandingOver, 2e6, 1e6, 1, false, true},
      {"less than twice", kWorthHandingOver, 1.9e6, 1e6, 1, false, false},
      {"too little left", kWorthHandingOver - 1, 100e6, 1e6, 1, false, false},
      {"twice its share of a busy server", kWorthHandingOver, 1e6, 2e6, 4, false, true},
      {"less than twice its share", kWorthHandingOver, 0.9e6, 2e6, 4, false, false},
      {"a share counted as a whole when the count is none", kWorthHandingOver, 1.9e6, 1e6, 0, false, false},
      {"paused or limited", kWorthHandingOver, 100e6, 1e6, 1, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worth_handing_over(c.left, c.offered, c.there, c.sharing, c.held), c.worth) << c.name;
}

}  // namespace
