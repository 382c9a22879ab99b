#include "update/transfers.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "log.h"
#include "update/retry.h"

namespace update {

namespace {

using Clock = std::chrono::steady_clock;

// One task's place among the transfers while it is under way: it takes the answers of the
// task's tries.
class Slot final : public Recipient {
 public:
  Slot(std::unique_ptr<Task> owned, Task* task, const Timing& timing, size_t servers)
      : owned(std::move(owned)), task(task), tries(timing), tried(servers, false) {}

  Result<> body(const Reply& reply, std::string_view piece) override { return task->body(reply, piece); }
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
};

// Gives task `i`: one that the run made is held by `owner`.
using TakeTask = std::function<Task*(size_t i, std::unique_ptr<Task>& owner)>;

class Run {
 public:
  Run(Http& http, ServerList& servers, const Timing& timing, size_t count, TakeTask take,
      const RunRules& rules, Watcher& watcher)
      : http_(http),
        servers_(servers),
        timing_(timing),
        count_(count),
        take_(std::move(take)),
        rules_(rules),
        watcher_(watcher) {}

  Result<> all() {
    size_t most = std::max<size_t>(rules_.most, 1);
    while (!failure_ && (next_ < count_ || !active_.empty())) {
      // A task that waited out its pause, or for room, goes before those not yet begun: it began
      // earlier.
      auto now = Clock::now();
      for (auto& [i, s] : active_) {
        if (failure_ || running() >= most) break;
        if (s->state == Slot::State::Pausing && s->due <= now && can_start(*s)) try_now(i);
      }
      while (!failure_ && running() < most && next_ < count_ && !waiting()) begin(next_++);
      if (failure_) break;
      // A task waiting for room or memory is woken by another's end, which ends the wait.
      auto wait = kTick;
      for (auto& [i, s] : active_)
        if (s->state == Slot::State::Pausing && !s->waiting)
          wait =
              std::min(wait, std::max(std::chrono::milliseconds(0),
                                      std::chrono::ceil<std::chrono::milliseconds>(s->due - Clock::now())));
      if (http_.running() > 0 || wait > std::chrono::milliseconds(0)) http_.run(wait);
      std::vector<size_t> ended;
      for (auto& [i, s] : active_)
        if (s->exchange) ended.push_back(i);
      for (size_t i : ended) {
        Slot& s = *active_.at(i);
        Exchange e = std::move(*s.exchange);
        s.exchange.reset();
        bool unreachable = update::unreachable(e.failure), refused = e.failure == Failure::kNoConnection;
        s.status = e.status;
        held_ -= s.reserved;
        s.reserved = 0;
        settle(i, s.task->end(std::move(e)), unreachable, refused);
      }
      // Once the run has failed, a task done stays until the others are abandoned: a folder it
      // made for its part file goes with it only when theirs are gone from it too.
      if (!failure_)
        std::erase_if(active_, [](const auto& each) { return each.second->state == Slot::State::Done; });
      for (auto& [i, s] : active_)
        if (s->state != Slot::State::Done) watcher_.progress(i, s->task->done());
      watcher_.tick();
      if (!failure_ && watcher_.enough(busy())) {
        stop();
        return {};
      }
    }
    stop();
    if (!failure_) return {};
    return fail(std::move(*failure_));
  }

 private:
  size_t running() const {
    return static_cast<size_t>(std::count_if(active_.begin(), active_.end(), [](const auto& each) {
      return each.second->state == Slot::State::Running;
    }));
  }

  size_t running_at(size_t server) const {
    return static_cast<size_t>(std::count_if(active_.begin(), active_.end(), [&](const auto& each) {
      return each.second->state == Slot::State::Running && each.second->server == server;
    }));
  }

  // Whether a task begun waits for room or memory: those after it wait too, to keep the order.
  bool waiting() const {
    return std::any_of(active_.begin(), active_.end(), [](const auto& each) { return each.second->waiting; });
  }

  // Whether the task of `s` may start a try now: room at its server, and room for its decoder
  // (which it has alone when no other holds any).
  bool can_start(const Slot& s) const {
    if (running_at(s.server) >= http_.room(servers_.base(s.server))) return false;
    std::uint64_t need = s.task->memory();
    return need == 0 || held_ == 0 || (need <= rules_.memory && held_ <= rules_.memory - need);
  }

  size_t busy() const {
    return static_cast<size_t>(std::count_if(active_.begin(), active_.end(), [](const auto& each) {
      return each.second->state == Slot::State::Running || !each.second->retrying;
    }));
  }

  // Stops and abandons every task not done.
  void stop() {
    for (auto& [i, s] : active_) {
      if (s->state == Slot::State::Running) http_.cancel(*s);
      if (s->state != Slot::State::Done) s->task->abandon();
      s->state = Slot::State::Done;
    }
    active_.clear();
  }

  // The server that task `i` is asked of next, once those it tried failed it; none when no
  // server is left to ask.
  std::optional<size_t> next_server(const Slot& s) const {
    if (auto pinned = s.task->server()) return s.tried[*pinned] ? std::nullopt : pinned;
    return servers_.next(s.tried);
  }

  // Gives task `i` its place and its first try.
  void begin(size_t i) {
    std::unique_ptr<Task> owned;
    Task* task = take_(i, owned);
    auto slot = std::make_unique<Slot>(std::move(owned), task, timing_, servers_.size());
    auto server = next_server(*slot);
    slot->server = server.value_or(0);
    Slot& s = *active_.emplace(i, std::move(slot)).first->second;
    watcher_.started(i);
    if (!server) return give_up(i, Error("no update server serves the release").context(s.task->what()));
    try_now(i);
  }

  // Starts a try of task `i` now: at its server, or at another once its own has been left out
  // meanwhile.
  void try_now(size_t i) {
    Slot& s = *active_.at(i);
    if (!s.task->server() && servers_.left_out(s.server)) {
      if (auto other = servers_.next(s.tried); other && !servers_.left_out(*other)) move_to(i, *other);
    }
    s.retrying = false;
    if (!can_start(s)) {
      s.state = Slot::State::Pausing;
      s.waiting = true;
      s.due = Clock::now();
      return;
    }
    s.waiting = false;
    auto begun = s.task->begin();
    if (auto* ended = std::get_if<Ended>(&begun)) return settle(i, std::move(*ended), false, false);
    if (s.since == Clock::time_point{}) s.since = Clock::now();
    if (auto started = http_.start(servers_.base(s.server), std::get<Request>(begun), s); !started)
      return settle(i, s.task->end(Exchange{.result = std::move(started)}), false, false);
    s.reserved = s.task->memory();
    held_ += s.reserved;
    s.state = Slot::State::Running;
  }

  void move_to(size_t i, size_t server) {
    Slot& s = *active_.at(i);
    s.server = server;
    s.tries = Tries(timing_);
    s.since = {};
    watcher_.moved(i, server);
  }

  void pause(Slot& s, std::chrono::milliseconds pause, bool retrying) {
    s.state = Slot::State::Pausing;
    s.retrying = retrying;
    s.due = Clock::now() + pause;
  }

  // "<what> from <server>: HTTP 206, 2 tries, ..." for the log.
  std::string account(const Slot& s) const {
    Task::Account a = s.task->account();
    double seconds = std::chrono::duration<double>(Clock::now() - s.since).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    int tries = s.tries.made();
    std::string out = s.task->what() + " from " + servers_.base(s.server) + ": HTTP " +
                      std::to_string(s.status) + ", " + std::to_string(tries) +
                      (tries == 1 ? " try, " : " tries, ") + std::to_string(a.wire) + " bytes on the wire, " +
                      std::to_string(a.decoded) + " decoded";
    if (a.from > 0) out += ", resumed at byte " + std::to_string(a.from);
    return out + ", " + time;
  }

  // Acts on how a try of task `i` ended. `unreachable`: its server's name did not resolve or
  // its TLS failed; `refused`: no connection could be made.
  void settle(size_t i, Ended ended, bool unreachable, bool refused) {
    Slot& s = *active_.at(i);
    bool logged = !s.task->what().empty();
    if (ended.result && ended.next) {
      s.tries = Tries(timing_);
      if (*ended.next > std::chrono::milliseconds(0)) return pause(s, *ended.next, false);
      return try_now(i);
    }
    if (ended.result) {
      if (logged) log_line("download " + account(s));
      s.state = Slot::State::Done;
      watcher_.finished(i);
      return;
    }
    if (logged) log_failure("download " + account(s) + ", failed", ended.result.error());
    // The run ends with the first failure for good; the others only stop.
    if (failure_) {
      s.task->abandon();
      s.state = Slot::State::Done;
      return;
    }
    if (ended.again) return try_now(i);
    bool elsewhere = !ended.local && !s.task->server() && servers_.size() > 1;
    if (again_here(ended.transient, unreachable, elsewhere)) {
      if (auto wait = s.tries.pause_after(ended.retry_after)) return pause(s, *wait, true);
    }
    if (auto instead = s.task->fallback()) {
      if (logged) log_line("download " + s.task->what() + " gives way to " + instead->what());
      s.instead = std::move(instead);
      s.task = s.instead.get();
      s.tries = Tries(timing_);
      s.since = {};
      std::fill(s.tried.begin(), s.tried.end(), false);
      s.last.clear();
      watcher_.fell_back(i);
      if (auto server = next_server(s); server && *server != s.server) move_to(i, *server);
      return try_now(i);
    }
    if (ended.local) return give_up(i, std::move(ended.result.error()));
    // Failed for good at this server: what that says of the server, and the next one to ask.
    bool broken = unreachable || refused || ended.broken;
    if (servers_.failed(s.server, broken)) {
      log_failure("update server " + servers_.base(s.server) + " left out for this start",
                  ended.result.error());
    }
    s.tried[s.server] = true;
    if (servers_.size() > 1) {
      s.last.resize(servers_.size());
      s.last[s.server] = ended.result.error();
    }
    if (auto other = next_server(s)) {
      if (logged) log_line("download " + s.task->what() + " is asked of " + servers_.base(*other) + " now");
      move_to(i, *other);
      return try_now(i);
    }
    give_up(i, every_failure(s, std::move(ended.result.error())));
  }

  // `error` itself when one server was asked; else each server's last failure, in order of
  // preference, as the screen shows a chain.
  Error every_failure(const Slot& s, Error error) const {
    size_t asked = static_cast<size_t>(
        std::count_if(s.last.begin(), s.last.end(), [](const auto& e) { return e.has_value(); }));
    if (asked < 2) return error;
    std::string each;
    for (size_t server = 0; server < s.last.size(); ++server) {
      if (!s.last[server]) continue;
      if (!each.empty()) each += "; ";
      each += servers_.base(server) + ": " + s.last[server]->text();
    }
    return Error("every update server failed: " + each);
  }

  // Task `i` failed for good; the task tidied up after its last try.
  void give_up(size_t i, Error error) {
    Slot& s = *active_.at(i);
    s.state = Slot::State::Done;
    watcher_.gave_up(i, s.status);
    if (rules_.first_failure_ends) failure_ = std::move(error);
    else watcher_.failed(i, error);
  }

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
};

}  // namespace

Result<> run_tasks(Http& http, ServerList& servers, const Timing& timing, size_t count, const MakeTask& make,
                   const RunRules& rules, Watcher& watcher) {
  Run run(
      http, servers, timing, count,
      [&](size_t i, std::unique_ptr<Task>& owner) {
        owner = make(i);
        return owner.get();
      },
      rules, watcher);
  return run.all();
}

Result<> run_tasks(Http& http, ServerList& servers, const Timing& timing, const std::vector<Task*>& tasks,
                   const RunRules& rules, Watcher& watcher) {
  Run run(
      http, servers, timing, tasks.size(), [&](size_t i, std::unique_ptr<Task>&) { return tasks[i]; }, rules,
      watcher);
  return run.all();
}

}  // namespace update
