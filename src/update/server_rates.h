// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The rates that the update servers show in a run of transfers, and the two rules that move
// transfers by them: a slow server is left out, and near the end a server with nothing to do takes
// over a transfer where that pays. Used on the thread that runs the transfers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace update {

// What one update server gave in a run, and the rates it has shown.
struct ServerState {
  using Clock = std::chrono::steady_clock;

  std::uint64_t wire = 0;  // body bytes it gave
  size_t files = 0;        // tasks done there
  Clock::duration busy{};  // time with a transfer of it under way
  // (moment, bytes given) since it has been busy without a break, as far back as the slow window
  std::deque<std::pair<Clock::time_point, std::uint64_t>> window{};

  // Bytes a second over all the time it has been busy in this run, once it has given any.
  std::optional<double> shown() const;
  // Bytes a second over the last slow window, when it has been busy that long without a break.
  std::optional<double> lately(std::chrono::milliseconds slow_window) const;
};

// Whether a server that brought `lately` bytes a second over a whole slow window of being busy
// is slow beside the best one, which has shown `best` over the run: less than a kSlowerThanBest
// (limits.h) part of it. While the player pauses or limits the downloads (`held`), their rates
// tell nothing of the servers, and none is slow.
bool is_slow(double lately, double best, bool held);

// Whether a transfer with `left` bytes still to bring moves, near the end, to a server with
// nothing to do that has shown `offered` bytes a second, from one that brought `there` over its
// slow window, shared by the `sharing` transfers under way there: where at least
// kWorthHandingOver is left and the idle server offers kHandOverGain times the transfer's share.
// Never while the player pauses or limits the downloads (`held`).
bool worth_handing_over(std::uint64_t left, double offered, double there, size_t sharing, bool held);

}  // namespace update
