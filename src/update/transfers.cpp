#include "transfers.h"

#include <algorithm>

#include "retry.h"

namespace {

using Clock = std::chrono::steady_clock;

// One task's place among the transfers: it takes the answers of the task's tries.
class Slot final : public Recipient {
 public:
  Slot(Task* task, const Timing& timing) : task(task), tries(timing) {}

  Result<> body(const Reply& reply, std::string_view piece) override { return task->body(reply, piece); }
  void ended(Exchange exchange) override { this->exchange = std::move(exchange); }

  enum class State { Waiting, Running, Pausing, Done };
  Task* task;
  std::unique_ptr<Task> instead{};  // the fallback that took the task's place, when one did
  Tries tries;
  State state = State::Waiting;
  Clock::time_point due{};             // when a pausing task tries again
  std::optional<Exchange> exchange{};  // of the try that just ended
  bool started = false;
};

class Run {
 public:
  Run(Http& http, const Timing& timing, const std::vector<Task*>& tasks, Watcher& watcher)
      : http_(http), timing_(timing), watcher_(watcher) {
    for (Task* task : tasks) slots_.push_back(std::make_unique<Slot>(task, timing));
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
        settle(i, s.task->end(std::move(e)));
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
  // Starts a try of task `i` now.
  void try_now(size_t i) {
    Slot& s = *slots_[i];
    auto begun = s.task->begin();
    if (auto* ended = std::get_if<Ended>(&begun)) return settle(i, std::move(*ended));
    if (!s.started) {
      s.started = true;
      watcher_.started(i);
    }
    if (auto started = http_.start(std::get<Request>(begun), s); !started)
      return settle(i, s.task->end(Exchange{.result = std::move(started)}));
    s.state = Slot::State::Running;
  }

  // Acts on how a try of task `i` ended.
  void settle(size_t i, Ended ended) {
    Slot& s = *slots_[i];
    if (ended.result) {
      s.state = Slot::State::Done;
      watcher_.finished(i);
      return;
    }
    if (ended.again) return try_now(i);
    if (ended.transient) {
      if (auto pause = s.tries.pause_after(ended.retry_after)) {
        s.state = Slot::State::Pausing;
        s.due = Clock::now() + *pause;
        return;
      }
    }
    if (auto instead = s.task->fallback()) {
      s.instead = std::move(instead);
      s.task = s.instead.get();
      s.tries = Tries(timing_);
      watcher_.fell_back(i);
      return try_now(i);
    }
    // The task tidied up after its last try; the others are stopped below.
    s.state = Slot::State::Done;
    failure_ = std::move(ended.result.error());
  }

  Http& http_;
  const Timing& timing_;
  Watcher& watcher_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<size_t> active_;
  std::optional<Error> failure_;
};

}  // namespace

Result<> run_tasks(Http& http, const Timing& timing, const std::vector<Task*>& tasks, size_t most,
                   Watcher& watcher) {
  Run run(http, timing, tasks, watcher);
  return run.all(most);
}
