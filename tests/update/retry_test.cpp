// The retry policy's decisions, each kind of failure and each pause, as a table.
#include "update/retry.h"

#include <gtest/gtest.h>

#include <vector>

using update::again_here;
using update::Failure;
using update::may_pass;
using update::Move;
using update::network_down;
using update::network_pause;
using update::next_move;
using update::Timing;
using update::Tries;
using update::TryEnd;
using update::unreachable;

namespace {

using namespace std::chrono_literals;

// The status counts only for kStatus: 408, 429, 500, 502, 503 and 504 may pass, while 400, 403,
// 404, 410, 416 and 501 are final. The two questions are independent: kTrust is final and yet
// leaves the server unreachable, while kNoConnection may pass and does not.
TEST(RetryPolicy, WhichFailuresMayPassAndWhichLeaveAServerUnreachable) {
  const struct {
    Failure failure;
    // 0 stands for no HTTP status. A failure can come with or without one, so kStalled has a row
    // for 200 and one for 0, with the same result.
    long status;
    bool passes, unreachable;
  } cases[] = {
      {Failure::kNoName, 0, true, true},     {Failure::kNoConnection, 0, true, false},
      {Failure::kHandshake, 0, true, true},  {Failure::kTrust, 0, false, true},
      {Failure::kTimedOut, 0, true, false},  {Failure::kCut, 200, true, false},
      {Failure::kStalled, 200, true, false}, {Failure::kStalled, 0, true, false},
      {Failure::kStatus, 408, true, false},  {Failure::kStatus, 429, true, false},
      {Failure::kStatus, 500, true, false},  {Failure::kStatus, 502, true, false},
      {Failure::kStatus, 503, true, false},  {Failure::kStatus, 504, true, false},
      {Failure::kStatus, 400, false, false}, {Failure::kStatus, 403, false, false},
      {Failure::kStatus, 404, false, false}, {Failure::kStatus, 410, false, false},
      {Failure::kStatus, 416, false, false}, {Failure::kStatus, 501, false, false},
      {Failure::kOther, 0, false, false},    {Failure::kNone, 200, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_pass(c.failure, c.status), c.passes) << static_cast<int>(c.failure) << " " << c.status;
    // unreachable() is given the failure alone, so rows that share a failure must agree in this
    // column whatever their status.
    EXPECT_EQ(unreachable(c.failure), c.unreachable) << static_cast<int>(c.failure);
  }
}

// The rule under test is passes and not (unreachable and elsewhere). With passes and unreachable
// both true, elsewhere alone turns the answer: false gives another try here, true gives none. A
// failure that is final is not tried again in either of its rows.
TEST(RetryPolicy, AFailureThatMayPassIsTriedAgainHereUnlessTheServerIsUnreachableAndAnotherCanBeAsked) {
  const struct {
    bool passes, unreachable, elsewhere, again;
  } cases[] = {
      {true, false, false, true}, {true, false, true, true},    {true, true, false, true},
      {true, true, true, false},  {false, false, false, false}, {false, true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(again_here(c.passes, c.unreachable, c.elsewhere), c.again)
        << c.passes << c.unreachable << c.elsewhere;
}

TEST(RetryPolicy, TwoMoreTriesAfterTheirPausesOrTheServersRetryAfterUpToItsBound) {
  Timing timing;  // the launcher's own: 1 s, then 4 s; Retry-After at most 30 s
  const struct {
    const char* name;
    // 0s means the server named no pause, so the policy's own delay applies. In the bounded row
    // 3600 s is cut to 30 s, and the 0s after it yields 4 s, not 1 s: a pause set by the server
    // still uses up its place in the delays.
    std::vector<std::chrono::seconds> retry_after;
    // nullopt means no try is left. The 5s in the second row shows that a Retry-After does not buy
    // a further try.
    std::vector<std::optional<std::chrono::milliseconds>> pauses;
  } cases[] = {
      {"no Retry-After", {0s, 0s, 0s}, {1000ms, 4000ms, std::nullopt}},
      {"Retry-After obeyed", {7s, 2s, 5s}, {7000ms, 2000ms, std::nullopt}},
      {"Retry-After bounded", {3600s, 0s, 0s}, {30000ms, 4000ms, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Tries counts as it goes, so each row needs a fresh one.
    Tries tries(timing);
    // The first try is counted from the start, before any pause is asked for.
    EXPECT_EQ(tries.made(), 1) << c.name;
    // The calls must run in order, since each one's answer depends on how many came before it.
    for (size_t i = 0; i < c.pauses.size(); ++i)
      EXPECT_EQ(tries.pause_after(c.retry_after[i]), c.pauses[i]) << c.name << " " << i;
    // Three calls were made but only two granted a pause: 1 + 2 = 3. The refused one adds nothing
    // to the count.
    EXPECT_EQ(tries.made(), 3) << c.name;
  }
}

// The network is gone only where no server answered at all; an answer, even an error, is a
// server that is there.
TEST(RetryPolicy, TheNetworkIsGoneOnlyWhereNoAnswerCame) {
  const struct {
    Failure failure;
    // The status decides for kCut: with 0 nothing had answered and the network counts as down,
    // with 206 a server had begun to answer. kStalled and kHandshake count as a server being there
    // even at 0.
    long status;
    bool down;
  } cases[] = {
      {Failure::kNoName, 0, true},    {Failure::kNoConnection, 0, true}, {Failure::kTimedOut, 0, true},
      {Failure::kCut, 0, true},       {Failure::kCut, 206, false},       {Failure::kStalled, 0, false},
      {Failure::kStatus, 503, false}, {Failure::kStatus, 404, false},    {Failure::kHandshake, 0, false},
      {Failure::kTrust, 0, false},    {Failure::kOther, 0, false},       {Failure::kNone, 200, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(network_down(c.failure, c.status), c.down) << static_cast<int>(c.failure) << " " << c.status;
}

// The pause doubles from 1 s up to 10 s and is then cut to what is left of the bound: after 117000
// ms of 120000 ms, 3000 ms remain. At or past the bound the answer is nullopt, never a zero or
// negative pause.
TEST(RetryPolicy, AnInstallWaitsForTheNetworkAtGrowingPausesForTwoMinutesInAll) {
  Timing timing;  // the launcher's own: two minutes, from a pause of 1 s
  Timing none;
  none.network_wait = 0ms;
  const struct {
    const char* name;
    bool down, waits;
    // The count of pauses already made sets the size of the next: 0 gives 1 s, 3 gives 8 s, and 4
    // would give 16 s but is held at 10 s, as is 40.
    int pauses;
    // Time already waited is passed separately from the count and only limits the pause. The early
    // rows hold the true sums (1 + 2 + 4 = 7 s before the fourth); the later ones pick the two
    // freely.
    std::chrono::milliseconds waited;
    // A reference to one of the two locals above, which must outlive the table.
    const Timing& timing;
    std::optional<std::chrono::milliseconds> pause;
  } cases[] = {
      {"the first pause", true, true, 0, 0ms, timing, 1000ms},
      {"the second", true, true, 1, 1000ms, timing, 2000ms},
      {"the third", true, true, 2, 3000ms, timing, 4000ms},
      {"the fourth", true, true, 3, 7000ms, timing, 8000ms},
      {"then every ten seconds", true, true, 4, 15000ms, timing, 10000ms},
      {"and on", true, true, 40, 60000ms, timing, 10000ms},
      {"the last cut to the bound", true, true, 9, 117000ms, timing, 3000ms},
      {"the bound reached", true, true, 10, 120000ms, timing, std::nullopt},
      {"past the bound", true, true, 11, 130000ms, timing, std::nullopt},
      {"a server that answered", false, true, 0, 0ms, timing, std::nullopt},
      {"not an install", true, false, 0, 0ms, timing, std::nullopt},
      {"no wait at all", true, true, 0, 0ms, none, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(network_pause(c.down, c.waits, c.pauses, c.waited, c.timing), c.pause) << c.name;
}

// What comes after a try, one row a branch of the order and one a precedence between two.
TEST(RetryPolicy, AfterATryTheOrderIsHereAgainThenTheFallbackThenTheNextServerThenTheNetwork) {
  const struct {
    const char* name;
    // Rows name only the fields that matter to them and the rest keep their defaults. Designated
    // initializers must follow the order in which TryEnd declares its fields.
    TryEnd end;
    // Rows with several fields set fix which one wins: run_failed over again, again over a plain
    // retry, a retry over the fallback, the fallback over a local failure, a local failure over
    // another server, and another server over waiting for the network. Waiting needs both
    // network_only and network_may_wait; with either one missing, the last rows give up.
    Move move;
  } cases[] = {
      {"done", {.succeeded = true}, Move::kDone},
      {"more of the same server", {.succeeded = true, .more = true}, Move::kGoOn},
      {"another task failed the run", {.run_failed = true, .again = true, .passes = true}, Move::kStop},
      {"start over from the first byte",
       {.again = true, .passes = true, .tries_left = true},
       Move::kStartOver},
      {"may pass, tries left", {.passes = true, .tries_left = true, .fallback = true}, Move::kAgainHere},
      {"may pass, no try left", {.passes = true, .fallback = true}, Move::kFallBack},
      {"unreachable, the one server",
       {.passes = true, .unreachable = true, .tries_left = true},
       Move::kAgainHere},
      {"unreachable, another server",
       {.passes = true,
        .unreachable = true,
        .several_servers = true,
        .tries_left = true,
        .another_server = true},
       Move::kNextServer},
      {"unreachable, pinned to it",
       {.passes = true, .unreachable = true, .pinned = true, .several_servers = true, .tries_left = true},
       Move::kAgainHere},
      {"unreachable, a local failure",
       {.passes = true, .unreachable = true, .local = true, .several_servers = true, .tries_left = true},
       Move::kAgainHere},
      {"waiting for the network, the network's failure",
       {.passes = true,
        .tries_left = true,
        .network = true,
        .waiting_for_network = true,
        .another_server = true},
       Move::kNextServer},
      {"waiting for the network, a server's failure",
       {.passes = true, .tries_left = true, .waiting_for_network = true, .another_server = true},
       Move::kAgainHere},
      {"final, a fallback", {.local = true, .fallback = true, .another_server = true}, Move::kFallBack},
      {"final, local", {.local = true, .another_server = true, .network_only = true}, Move::kLocalFailure},
      {"final, another server",
       {.another_server = true, .network_only = true, .network_may_wait = true},
       Move::kNextServer},
      {"every server, the network gone",
       {.network = true, .network_only = true, .network_may_wait = true},
       Move::kWaitForNetwork},
      {"every server, the wait over", {.network = true, .network_only = true}, Move::kGiveUp},
      {"every server, one of them answered", {.network_may_wait = true}, Move::kGiveUp},
  };
  for (const auto& c : cases) EXPECT_EQ(next_move(c.end), c.move) << c.name;
}

}  // namespace
