// A run of transfers side by side (run_tasks, transfers.h): its loop and its tasks' places.
#include <algorithm>

#include "update/transfer_run.h"
#include "update/transfers.h"

namespace update {

// Carries each task from its place in active_ to its end. A pass starts the pausing tasks that are
// due, begins new ones in index order, gives http_ a bounded time to run, then settles the tries
// that ended and counts the bytes. While tries run, Slot only notes what came and how a try ended;
// the loop reads those notes afterwards and acts on them. The methods share active_, held_ and the
// servers' states without a lock, so they belong on one thread. Both ways out go through stop.
Result<> Run::all() {
  // With a limit of 0 no task would ever begin and the loop would not end.
  size_t most = std::max<size_t>(rules_.most, 1);
  while (!failure_ && (next_ < count_ || !active_.empty())) {
    // A task that waited out its pause, or for room, goes before those not yet begun: it began
    // earlier.
    auto now = Clock::now();
    for (auto& [i, s] : active_) {
      // Counted anew for each slot: try_now may have put another try under way, or settled one at
      // once.
      if (failure_ || running() >= most) break;
      if (s->state == Slot::State::Pausing && s->due <= now && can_start(*s)) try_now(i);
    }
    // While the network is gone a task begun would only fail and wait with the others.
    while (!failure_ && !offline_since_ && running() < most && next_ < count_ && !waiting()) begin(next_++);
    if (failure_) break;
    // A task waiting for room or memory is woken by another's end, which ends the wait.
    auto wait = kTick;
    // The pause is rounded up: 2.3 ms left gives a wait of 3 ms, so the pass after it finds the
    // task due. A task overdue gives 0.
    for (auto& [i, s] : active_)
      if (s->state == Slot::State::Pausing && !s->waiting)
        wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                       std::chrono::ceil<std::chrono::milliseconds>(s->due - Clock::now())));
    if (http_.running() > 0 || wait > std::chrono::milliseconds(0)) http_.run(wait);
    std::vector<size_t> ended;
    bool answered = false;
    for (auto& [i, s] : active_) {
      if (s->exchange) ended.push_back(i);
      answered = answered || s->came;
      s->came = false;
    }
    for (size_t i : ended) {
      const Exchange& e = *active_.at(i)->exchange;
      answered = answered || !network_down(e.failure, e.status);
    }
    // Comes before any try is settled: what follows a failure depends on whether the run still
    // waits for the network.
    if (answered) online();
    for (size_t i : ended) {
      Slot& s = *active_.at(i);
      // Taken out of the slot first, since settle may start the next try in this same slot; an
      // exchange left behind would be settled twice.
      Exchange e = std::move(*s.exchange);
      s.exchange.reset();
      Failure failure = e.failure;
      s.status = e.status;
      // Memory and bytes are settled up while the slot still names the server of this try; settle
      // may move it and reserve anew.
      release(s);
      count(s);
      settle(i, s.task->end(std::move(e)), failure);
    }
    take_account();
    if (servers_.size() > 1 && files_ && !failure_) {
      // The player's pause and speed limit are read once: one tick's rules see one of them.
      bool held = http_.held();
      leave_slow_servers(held);
      hand_over_at_the_end(held);
    }
    // Once the run has failed, a task done stays until the others are abandoned: a folder it
    // made for its part file goes with it only when theirs are gone from it too.
    if (!failure_)
      std::erase_if(active_, [](const auto& each) { return each.second->state == Slot::State::Done; });
    for (auto& [i, s] : active_)
      if (s->state != Slot::State::Done) watcher_.progress(i, s->task->done());
    if (offline_since_ && !failure_)
      watcher_.offline(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *offline_since_));
    watcher_.tick();
    // The watcher may end the run early as a success; what is still under way is abandoned.
    if (!failure_ && watcher_.enough(busy())) {
      stop();
      return {};
    }
  }
  stop();
  tell_what_each_gave();
  if (!failure_) return {};
  return fail(std::move(*failure_));
}

size_t Run::running() const {
  return static_cast<size_t>(std::count_if(active_.begin(), active_.end(), [](const auto& each) {
    return each.second->state == Slot::State::Running;
  }));
}

size_t Run::running_at(size_t server) const {
  return static_cast<size_t>(std::count_if(active_.begin(), active_.end(), [&](const auto& each) {
    return each.second->state == Slot::State::Running && each.second->server == server;
  }));
}

bool Run::waiting() const {
  return std::any_of(active_.begin(), active_.end(), [](const auto& each) { return each.second->waiting; });
}

bool Run::can_start(const Slot& s) const {
  if (running_at(s.server) >= http_.room(servers_.base(s.server))) return false;
  return decoder_fits(need(s), held_, rules_.memory);
}

Slot* Run::group_mate(const Slot& s) const {
  // Tasks without a group are never mates, though their null groups are equal.
  const void* group = s.task->group();
  if (!group) return nullptr;
  for (const auto& [i, each] : active_)
    if (each.get() != &s && each->state == Slot::State::Running && each->task->group() == group)
      return each.get();
  return nullptr;
}

void Run::release(Slot& s) {
  // held_ stays the sum of all reserved. Say two tasks of a group need 64: the first reserves 64,
  // the second 0. When the first ends, the second takes over the 64 and held_ stays; when that
  // ends too, held_ falls by 64.
  if (Slot* mate = s.reserved ? group_mate(s) : nullptr) mate->reserved += s.reserved;
  else held_ -= s.reserved;
  s.reserved = 0;
}

// Leaves out only the tasks that pause after a failure; those waiting for room count as busy.
size_t Run::busy() const {
  return static_cast<size_t>(std::count_if(active_.begin(), active_.end(), [](const auto& each) {
    return each.second->state == Slot::State::Running || !each.second->retrying;
  }));
}

void Run::stop() {
  for (auto& [i, s] : active_) {
    // http_ was given a reference to the slot, so the try is cancelled before the slots are
    // destroyed below.
    if (s->state == Slot::State::Running) http_.cancel(*s);
    if (s->state != Slot::State::Done) s->task->abandon();
    s->state = Slot::State::Done;
  }
  active_.clear();
}

std::optional<size_t> Run::next_server(const Slot& s, const std::vector<bool>& tried) const {
  // A pinned task has no second choice: once its server is marked tried, there is none.
  if (auto pinned = s.task->server()) return tried[*pinned] ? std::nullopt : pinned;
  return servers_.next(tried, s.task->by_content());
}

void Run::begin(size_t i) {
  std::unique_ptr<Task> owned;
  Task* task = take_(i, owned);
  files_ = files_ || !task->what().empty();
  auto slot = std::make_unique<Slot>(std::move(owned), task, timing_, servers_.size());
  auto server = next_server(*slot);
  slot->server = server.value_or(0);
  // Placed in active_ before anything else, because give_up and try_now look the task up there by
  // its index.
  Slot& s = *active_.emplace(i, std::move(slot)).first->second;
  watcher_.started(i);
  if (!server) return give_up(i, Error("no update server serves the release").context(s.task->what()));
  try_now(i);
}

void Run::try_now(size_t i) {
  Slot& s = *active_.at(i);
  if (!s.task->server() && !s.placed) {
    auto where = pick(s);
    // No server can take it now. Marked as waiting, it also keeps all() from beginning later
    // tasks.
    if (!where) {
      s.state = Slot::State::Pausing;
      s.waiting = true;
      s.due = Clock::now();
      return;
    }
    s.server = *where;
  } else if (!s.task->server() && servers_.left_out(s.server)) {
    // The list may offer a server that is itself left out; moving there gains nothing, so the task
    // stays.
    if (auto other = servers_.next(s.tried, s.task->by_content()); other && !servers_.left_out(*other))
      move_to(i, *other);
  }
  s.retrying = false;
  // Asked here too: begin does not ask, and the server may have changed just above.
  if (!can_start(s)) {
    s.state = Slot::State::Pausing;
    s.waiting = true;
    s.due = Clock::now();
    return;
  }
  s.waiting = false;
  s.placed = true;
  auto begun = s.task->begin();
  // The task ended without a transfer. settle may itself call try_now for this slot, so nothing
  // here may touch it afterwards.
  if (auto* ended = std::get_if<Ended>(&begun)) return settle(i, std::move(*ended), Failure::kNone);
  if (s.since == Clock::time_point{}) s.since = Clock::now();
  s.task->asked_of(servers_.base(s.server));
  std::uint64_t reserve = need(s);
  // The memory is booked only once the transfer has started, so a failed start leaves held_ as it
  // was.
  if (auto started = http_.start(servers_.base(s.server), std::get<Request>(begun), s); !started)
    return settle(i, s.task->end(Exchange{.result = std::move(started)}), Failure::kNone);
  s.reserved = reserve;
  held_ += s.reserved;
  s.state = Slot::State::Running;
}

// Leaves the slot's state alone: the caller starts a try or sets a pause. The new server gets a
// full set of tries, and an empty since makes the next try set the clock.
void Run::move_to(size_t i, size_t server) {
  Slot& s = *active_.at(i);
  s.server = server;
  s.placed = true;
  s.tries = Tries(timing_);
  s.since = {};
  watcher_.moved(i, server);
}

void Run::pause(Slot& s, std::chrono::milliseconds pause, bool retrying) {
  s.state = Slot::State::Pausing;
  s.retrying = retrying;
  s.due = Clock::now() + pause;
}

bool decoder_fits(std::uint64_t need, std::uint64_t held, std::uint64_t limit) {
  // With a limit of 100 and 60 held, 40 fits and 41 does not; 150 fits only while nothing is held.
  // Subtracting after the first test avoids a sum that could overflow.
  return need == 0 || held == 0 || (need <= limit && held <= limit - need);
}

size_t under_way_together(std::span<const std::uint64_t> memories, size_t most, std::uint64_t limit) {
  std::uint64_t held = 0;
  size_t n = 0;
  // Stops at the first that does not fit, as tasks begin in order: 60, 30, 20, 0 under a limit of
  // 100 gives 2, though the 0 would fit.
  for (; n < memories.size() && n < most && decoder_fits(memories[n], held, limit); ++n) held += memories[n];
  return n;
}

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
  // The tasks stay the caller's and must outlive the run; the owner is left empty.
  Run run(
      http, servers, timing, tasks.size(), [&](size_t i, std::unique_ptr<Task>&) { return tasks[i]; }, rules,
      watcher);
  return run.all();
}

}  // namespace update
