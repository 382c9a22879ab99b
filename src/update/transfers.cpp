#include "transfers.h"

#include <algorithm>
#include <cstdio>

#include "log.h"
#include "retry.h"

namespace {

using Clock = std::chrono::steady_clock;

// One task's place among the transfers: it takes the answers of the task's tries.
class Slot final : public Recipient {
 public:
  Slot(Task* task, const Timing& timing, size_t server, size_t servers)
      : task(task), tries(timing), server(server), tried(servers, false) {}

  Result<> body(const Reply& reply, std::string_view piece) override { return task->body(reply, piece); }
  void ended(Exchange exchange) override { this->exchange = std::move(exchange); }

  enum class State { Waiting, Running, Pausing, Done };
  Task* task;
  std::unique_ptr<Task> instead{};  // the fallback that took the task's place, when one did
  Tries tries;                      // at the server asked now
  size_t server;                    // asked now
  std::vector<bool> tried;          // servers that failed the task for good
  State state = State::Waiting;
  Clock::time_point due{};             // when a pausing task tries again
  Clock::time_point since{};           // when the task's first try at this server began
  long status = 0;                     // of the last answer
  std::optional<Exchange> exchange{};  // of the try that just ended
  bool started = false;
};

class Run {
 public:
  Run(Http& http, Mirrors& mirrors, size_t first, const Timing& timing, const std::vector<Task*>& tasks,
      Watcher& watcher)
      : http_(http), mirrors_(mirrors), first_(first), timing_(timing), watcher_(watcher) {
    for (Task* task : tasks) slots_.push_back(std::make_unique<Slot>(task, timing, first, mirrors.size()));
  }

  Result<> all(size_t most) {
    size_t next = 0;
    while (!failure_ && (next < slots_.size() || !active_.empty())) {
      while (!failure_ && active_.size() < std::max<size_t>(most, 1) && next < slots_.size()) {
        active_.push_back(next);
        try_now(next++);
      }
      auto now = Clock::now();
      auto wait = kTick;
      for (size_t i : active_) {
        if (failure_) break;
        Slot& s = *slots_[i];
        if (s.state != Slot::State::Pausing) continue;
        if (s.due <= now) try_now(i);
        else wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(s.due - now));
      }
      if (failure_) break;
      if (http_.running() > 0 || wait > std::chrono::milliseconds(0)) http_.run(wait);
      for (size_t i : std::vector<size_t>(active_)) {
        Slot& s = *slots_[i];
        if (!s.exchange) continue;
        Exchange e = std::move(*s.exchange);
        s.exchange.reset();
        bool failed = !e.result, unreachable = e.unreachable;
        s.status = e.status;
        Ended ended = s.task->end(std::move(e));
        if (failed && !ended.local) mirrors_.failed(s.server, unreachable);
        settle(i, std::move(ended), unreachable);
      }
      std::erase_if(active_, [&](size_t i) { return slots_[i]->state == Slot::State::Done; });
      for (size_t i : active_) watcher_.progress(i, slots_[i]->task->done());
      watcher_.tick();
    }
    if (!failure_) return {};
    for (size_t i : active_) {
      Slot& s = *slots_[i];
      if (s.state == Slot::State::Running) http_.cancel(s);
      if (s.state != Slot::State::Done) s.task->abandon();
      s.state = Slot::State::Done;
    }
    return fail(std::move(*failure_));
  }

 private:
  // Starts a try of task `i` now, at its server, or at the next one when its own was left out
  // meanwhile.
  void try_now(size_t i) {
    Slot& s = *slots_[i];
    auto begun = s.task->begin();
    if (auto* ended = std::get_if<Ended>(&begun)) return settle(i, std::move(*ended), false);
    if (mirrors_.left_out(s.server)) {
      auto other = mirrors_.next(first_, s.tried);
      if (!other) {
        s.task->abandon();
        s.state = Slot::State::Done;
        failure_ = Error("no update server is left to ask").context(std::get<Request>(begun).path);
        return;
      }
      move_to(i, *other);
    }
    if (!s.started) {
      s.started = true;
      watcher_.started(i);
    }
    if (s.since == Clock::time_point{}) s.since = Clock::now();
    if (auto started = http_.start(mirrors_.base(s.server), std::get<Request>(begun), s); !started)
      return settle(i, s.task->end(Exchange{.result = std::move(started)}), false);
    s.state = Slot::State::Running;
  }

  void move_to(size_t i, size_t server) {
    Slot& s = *slots_[i];
    s.server = server;
    s.tries = Tries(timing_);
    s.since = {};
    watcher_.moved(i, server);
  }

  // "<what> from <server>: HTTP 206, 2 tries, ..." for the log.
  std::string account(const Slot& s) const {
    Task::Account a = s.task->account();
    double seconds = std::chrono::duration<double>(Clock::now() - s.since).count();
    char time[32];
    std::snprintf(time, sizeof time, "%.2f s", seconds);
    int tries = s.tries.made();
    std::string out = s.task->what() + " from " + mirrors_.base(s.server) + ": HTTP " +
                      std::to_string(s.status) + ", " + std::to_string(tries) +
                      (tries == 1 ? " try, " : " tries, ") + std::to_string(a.wire) + " bytes on the wire, " +
                      std::to_string(a.decoded) + " decoded";
    if (a.from > 0) out += ", resumed at byte " + std::to_string(a.from);
    return out + ", " + time;
  }

  // Acts on how a try of task `i` ended; `unreachable`: its server could not be had at all.
  void settle(size_t i, Ended ended, bool unreachable) {
    Slot& s = *slots_[i];
    bool logged = !s.task->what().empty();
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
    // Another server is asked at once rather than an unreachable one again.
    bool elsewhere = !ended.local && mirrors_.size() > 1;
    if (ended.transient && !(unreachable && elsewhere)) {
      if (auto pause = s.tries.pause_after(ended.retry_after)) {
        s.state = Slot::State::Pausing;
        s.due = Clock::now() + *pause;
        return;
      }
    }
    if (auto instead = s.task->fallback()) {
      if (logged) log_line("download " + s.task->what() + " gives way to " + instead->what());
      s.instead = std::move(instead);
      s.task = s.instead.get();
      s.tries = Tries(timing_);
      s.since = {};
      std::fill(s.tried.begin(), s.tried.end(), false);
      watcher_.fell_back(i);
      return try_now(i);
    }
    if (elsewhere) {
      s.tried[s.server] = true;
      if (auto other = mirrors_.next(first_, s.tried)) {
        if (logged) log_line("download " + s.task->what() + " is asked of " + mirrors_.base(*other) + " now");
        move_to(i, *other);
        return try_now(i);
      }
    }
    // The task tidied up after its last try; the others are stopped below.
    s.state = Slot::State::Done;
    failure_ = std::move(ended.result.error());
  }

  Http& http_;
  Mirrors& mirrors_;
  size_t first_;
  const Timing& timing_;
  Watcher& watcher_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<size_t> active_;
  std::optional<Error> failure_;
};

}  // namespace

Result<> run_tasks(Http& http, Mirrors& mirrors, size_t first, const Timing& timing,
                   const std::vector<Task*>& tasks, size_t most, Watcher& watcher) {
  Run run(http, mirrors, first, timing, tasks, watcher);
  return run.all(most);
}
