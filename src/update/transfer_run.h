// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// One run of transfers side by side (run_tasks, transfers.h) while it lasts: each task's place,
// each server's rates, and the run's own state. For the files that carry a run alone:
// transfer_loop.cpp its loop and its tasks' places, transfer_failover.cpp what follows a try (by the
// retry policy, retry.h), transfer_rates.cpp the servers' rates (by server_rates.h). Used on the
// thread that runs the transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "update/http.h"
#include "update/retry.h"
#include "update/server_list.h"
#include "update/server_rates.h"
#include "update/timing.h"
#include "update/transfers.h"

namespace update {

// One task's place among the transfers while it is under way: it takes the answers of the
// task's tries.
class Slot final : public Recipient {
 public:
  using Clock = std::chrono::steady_clock;

  Slot(std::unique_ptr<Task> owned, Task* task, const Timing& timing, size_t servers)
      : owned(std::move(owned)), task(task), tries(timing), tried(servers, false) {}

  Result<> body(const Reply& reply, std::string_view piece) override {
    came = true;
    return task->body(reply, piece);
  }
  void ended(Exchange exchange) override { this->exchange = std::move(exchange); }

  enum class State { Running, Pausing, Done };
  std::unique_ptr<Task> owned;  // the task, when the run made it
  Task* task;
  std::unique_ptr<Task> instead{};           // the fallback that took the task's place, when one did
  Tries tries;                               // at the server asked now
  size_t server = 0;                         // asked now
  std::vector<bool> tried;                   // servers that failed the task for good
  std::vector<std::optional<Error>> last{};  // each server's last failure of it, when several are asked
  State state = State::Pausing;
  bool retrying = false;               // pausing after a failure
  bool waiting = false;                // pausing for room at its server, or for memory
  std::uint64_t reserved = 0;          // of the decoders' memory, while running
  Clock::time_point due{};             // when a pausing task tries again
  Clock::time_point since{};           // when the task's first try at this server began
  long status = 0;                     // of the last answer
  std::optional<Exchange> exchange{};  // of the try that just ended
  bool placed = false;                 // its server chosen: a first try of it was made there
  bool handed_over = false;            // it moved once already to a server that had nothing to do
  std::uint64_t counted = 0;           // of the task's body bytes, those told to its servers' rates
  bool came = false;                   // body bytes came since the run last looked
  // Every server that failed the task for good since it last waited for the network failed it
  // for the network's sake (network_down).
  bool network_only = true;
  int network_pauses = 0;  // made while the run waits for the network; 0 when it does not
};

// Gives task `i`: one that the run made is held by `owner`.
using TakeTask = std::function<Task*(size_t i, std::unique_ptr<Task>& owner)>;

class Run {
 public:
  using Clock = std::chrono::steady_clock;

  Run(Http& http, ServerList& servers, const Timing& timing, size_t count, TakeTask take,
      const RunRules& rules, Watcher& watcher)
      : http_(http),
        servers_(servers),
        timing_(timing),
        count_(count),
        take_(std::move(take)),
        rules_(rules),
        watcher_(watcher),
        states_(servers.size()),
        last_tick_(Clock::now()) {}

  Result<> all();

 private:
  // --- Its loop and its tasks' places (transfer_loop.cpp) ---
  size_t running() const;
  size_t running_at(size_t server) const;
  // Whether a task begun waits for room or memory: those after it wait too, to keep the order.
  bool waiting() const;
  // Whether the task of `s` may start a try now: room at its server, and room for its decoder
  // (which it has alone when no other holds any).
  bool can_start(const Slot& s) const;
  // Another running task of the group of `s`, if any: the group's decoder is counted there.
  Slot* group_mate(const Slot& s) const;
  // The decoder memory the task of `s` would add by starting now.
  std::uint64_t need(const Slot& s) const { return group_mate(s) ? 0 : s.task->memory(); }
  // The try of `s` ended: its decoder's memory goes, or stays counted at another task of its group
  // that runs on.
  void release(Slot& s);
  size_t busy() const;
  // Stops and abandons every task not done.
  void stop();
  // The server that task `i` is asked of next, once those it tried failed it; none when no
  // server is left to ask.
  std::optional<size_t> next_server(const Slot& s) const { return next_server(s, s.tried); }
  std::optional<size_t> next_server(const Slot& s, const std::vector<bool>& tried) const;
  // Gives task `i` its place and its first try.
  void begin(size_t i);
  // Starts a try of task `i` now: at its server, or at another once its own has been left out
  // meanwhile.
  void try_now(size_t i);
  void move_to(size_t i, size_t server);
  void pause(Slot& s, std::chrono::milliseconds pause, bool retrying);

  // --- What follows a try (transfer_failover.cpp) ---
  // "<what> from <server>: HTTP 206, 2 tries, ..." for the log.
  std::string account(const Slot& s) const;
  // Acts on how a try of task `i` ended, its transport having failed so: what comes next is the
  // retry policy's (next_move); here it is carried out.
  void settle(size_t i, Ended ended, Failure failure);
  // Task `i`, which every server failed for good with the network gone, waits for it to come
  // back, from the bytes it has, for the pause `wait` (network_pause) from `now`.
  void wait_for_network(size_t i, Clock::time_point now, std::chrono::milliseconds wait);
  // An answer came: the network is back, and the tasks that waited for it are tried at once,
  // each from the bytes it has.
  void online();
  static std::string span_text(std::chrono::milliseconds span);
  // `error` itself when one server was asked; else each server's last failure, in order of
  // preference, as the screen shows a chain.
  Error every_failure(const Slot& s, Error error) const;
  // Task `i` failed for good; the task tidied up after its last try.
  void give_up(size_t i, Error error);

  // --- The servers' rates (transfer_rates.cpp) ---
  // The server that gives the unplaced task of `s` most now: of those that serve the release and
  // are not left out, the one with room whose rate, shared with the transfers it has under way,
  // is the highest (a server that has shown no rate yet counts as good as the best). None while
  // every such server is full. Where no such server is left, the next that may be asked at all.
  std::optional<size_t> pick(const Slot& s) const;
  // Tells the server of `s` the body bytes its task took since the last count.
  void count(Slot& s);
  // Counts what each transfer took, and each server's rate over the slow window it has been
  // busy for without a break.
  void take_account();
  // The running and pausing tasks of server `k` that may go elsewhere.
  std::vector<size_t> movable_at(size_t k) const;
  // Task `i` goes on at `server` from the bytes it has: its try here stops, what it kept stays.
  void hand_over(size_t i, size_t server);
  // The server with the highest rate shown in this run, of those not left out.
  std::optional<size_t> fastest() const;
  // A slow server (is_slow) is left out: its transfers go on at the best one, from the bytes
  // already had. `held`: a pause or a speed limit holds the transfers back.
  void leave_slow_servers(bool held);
  // Once nothing is left to start, a server with nothing to do takes over a transfer where that
  // pays (worth_handing_over), from the bytes already had: the last large files of a release do
  // not wait on a slow server.
  void hand_over_at_the_end(bool held);
  // With several servers: what each gave, and at what rate while it was busy.
  void tell_what_each_gave() const;

  Http& http_;
  ServerList& servers_;
  const Timing& timing_;
  size_t count_;
  TakeTask take_;
  const RunRules& rules_;
  Watcher& watcher_;
  size_t next_ = 0;         // the first task not begun
  std::uint64_t held_ = 0;  // by the decoders of the tasks running
  // Tasks begun and not done, running or waiting out a pause, by their index.
  std::map<size_t, std::unique_ptr<Slot>> active_;
  std::optional<Error> failure_;
  // When the run began to wait for the network, while it does (wait_for_network).
  std::optional<Clock::time_point> offline_since_;
  std::vector<ServerState> states_;
  Clock::time_point last_tick_;
  bool files_ = false;  // some task brings a file of the game directory
};

}  // namespace update
