#include "update/transfers.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>

#include "log.h"
#include "update/limits.h"
#include "update/retry.h"
#include "update/server_rates.h"

namespace update {

namespace {

using Clock = std::chrono::steady_clock;

// One task's place among the transfers while it is under way: it takes the answers of the
// task's tries.
class Slot final : public Recipient {
 public:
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
      // While the network is gone a task begun would only fail and wait with the others.
      while (!failure_ && !offline_since_ && running() < most && next_ < count_ && !waiting()) begin(next_++);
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
      if (answered) online();
      for (size_t i : ended) {
        Slot& s = *active_.at(i);
        Exchange e = std::move(*s.exchange);
        s.exchange.reset();
        Failure failure = e.failure;
        s.status = e.status;
        release(s);
        count(s);
        settle(i, s.task->end(std::move(e)), failure);
      }
      take_account();
      if (servers_.size() > 1 && files_ && !failure_) {
        leave_slow_servers();
        hand_over_at_the_end();
      }
      // Once the run has failed, a task done stays until the others are abandoned: a folder it
      // made for its part file goes with it only when theirs are gone from it too.
      if (!failure_)
        std::erase_if(active_, [](const auto& each) { return each.second->state == Slot::State::Done; });
      for (auto& [i, s] : active_)
        if (s->state != Slot::State::Done) watcher_.progress(i, s->task->done());
      if (offline_since_ && !failure_)
        watcher_.offline(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *offline_since_));
      watcher_.tick();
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
    return decoder_fits(need(s), held_, rules_.memory);
  }

  // Another running task of the group of `s`, if any: the group's decoder is counted there.
  Slot* group_mate(const Slot& s) const {
    const void* group = s.task->group();
    if (!group) return nullptr;
    for (const auto& [i, each] : active_)
      if (each.get() != &s && each->state == Slot::State::Running && each->task->group() == group)
        return each.get();
    return nullptr;
  }

  // The decoder memory the task of `s` would add by starting now.
  std::uint64_t need(const Slot& s) const { return group_mate(s) ? 0 : s.task->memory(); }

  // The try of `s` ended: its decoder's memory goes, or stays counted at another task of its group
  // that runs on.
  void release(Slot& s) {
    if (Slot* mate = s.reserved ? group_mate(s) : nullptr) mate->reserved += s.reserved;
    else held_ -= s.reserved;
    s.reserved = 0;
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
  std::optional<size_t> next_server(const Slot& s) const { return next_server(s, s.tried); }
  std::optional<size_t> next_server(const Slot& s, const std::vector<bool>& tried) const {
    if (auto pinned = s.task->server()) return tried[*pinned] ? std::nullopt : pinned;
    return servers_.next(tried, s.task->by_content());
  }

  // The server that gives the unplaced task of `s` most now: of those that serve the release and
  // are not left out, the one with room whose rate, shared with the transfers it has under way,
  // is the highest (a server that has shown no rate yet counts as good as the best). None while
  // every such server is full. Where no such server is left, the next that may be asked at all.
  std::optional<size_t> pick(const Slot& s) const {
    double best_known = 1;
    for (const auto& state : states_)
      if (auto shown = state.shown()) best_known = std::max(best_known, *shown);
    std::optional<size_t> chosen;
    double chosen_share = -1;
    bool any = false;
    for (size_t k = 0; k < servers_.size(); ++k) {
      if (!servers_.serves(k) || servers_.left_out(k) || s.tried[k]) continue;
      any = true;
      size_t busy = running_at(k);
      if (busy >= http_.room(servers_.base(k))) continue;
      double share = states_[k].shown().value_or(best_known) / static_cast<double>(busy + 1);
      if (share > chosen_share) chosen = k, chosen_share = share;
    }
    if (!any) return next_server(s);
    return chosen;
  }

  // Gives task `i` its place and its first try.
  void begin(size_t i) {
    std::unique_ptr<Task> owned;
    Task* task = take_(i, owned);
    files_ = files_ || !task->what().empty();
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
    if (!s.task->server() && !s.placed) {
      auto where = pick(s);
      if (!where) {
        s.state = Slot::State::Pausing;
        s.waiting = true;
        s.due = Clock::now();
        return;
      }
      s.server = *where;
    } else if (!s.task->server() && servers_.left_out(s.server)) {
      if (auto other = servers_.next(s.tried, s.task->by_content()); other && !servers_.left_out(*other))
        move_to(i, *other);
    }
    s.retrying = false;
    if (!can_start(s)) {
      s.state = Slot::State::Pausing;
      s.waiting = true;
      s.due = Clock::now();
      return;
    }
    s.waiting = false;
    s.placed = true;
    auto begun = s.task->begin();
    if (auto* ended = std::get_if<Ended>(&begun)) return settle(i, std::move(*ended), Failure::kNone);
    if (s.since == Clock::time_point{}) s.since = Clock::now();
    s.task->asked_of(servers_.base(s.server));
    std::uint64_t reserve = need(s);
    if (auto started = http_.start(servers_.base(s.server), std::get<Request>(begun), s); !started)
      return settle(i, s.task->end(Exchange{.result = std::move(started)}), Failure::kNone);
    s.reserved = reserve;
    held_ += s.reserved;
    s.state = Slot::State::Running;
  }

  void move_to(size_t i, size_t server) {
    Slot& s = *active_.at(i);
    s.server = server;
    s.placed = true;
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

  // Acts on how a try of task `i` ended, its transport having failed so: what comes next is the
  // retry policy's (next_move); here it is carried out.
  void settle(size_t i, Ended ended, Failure failure) {
    Slot& s = *active_.at(i);
    bool logged = !s.task->what().empty();
    bool network = !ended.result && !ended.local && network_down(failure, s.status);
    // The server just tried is marked so before the next is chosen; what its failure says of it
    // changes its own standing alone, so the choice made now is the one made then.
    std::vector<bool> tried = s.tried;
    tried[s.server] = true;
    auto other = next_server(s, tried);
    auto now = Clock::now();
    auto waited = offline_since_
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *offline_since_)
                      : std::chrono::milliseconds(0);
    auto network_wait = network_pause(true, rules_.waits_for_network, s.network_pauses, waited, timing_);
    TryEnd end{.succeeded = ended.result.has_value(),
               .more = ended.next.has_value(),
               .run_failed = failure_.has_value(),
               .again = ended.again,
               .passes = ended.transient,
               .unreachable = update::unreachable(failure),
               .local = ended.local,
               .pinned = s.task->server().has_value(),
               .several_servers = servers_.size() > 1,
               .tries_left = s.tries.left(),
               .network = network,
               .waiting_for_network = s.network_pauses > 0,
               // Asked of the task only where the order comes to it: it makes what it names.
               .fallback = true,
               .another_server = other.has_value(),
               .network_only = s.network_only && network,
               .network_may_wait = network_wait.has_value()};
    Move move = next_move(end);
    std::unique_ptr<Task> instead;
    if (move == Move::kFallBack && !(instead = s.task->fallback())) {
      end.fallback = false;
      move = next_move(end);
    }
    if (!ended.result && logged) log_failure("download " + account(s) + ", failed", ended.result.error());
    switch (move) {
      case Move::kGoOn:
        s.tries = Tries(timing_);
        if (*ended.next > std::chrono::milliseconds(0)) return pause(s, *ended.next, false);
        return try_now(i);
      case Move::kDone:
        // The ranges of a file make one line, the file's own.
        if (logged && !s.task->group()) log_line("download " + account(s));
        ++states_[s.server].files;
        s.state = Slot::State::Done;
        watcher_.finished(i);
        return;
      case Move::kStop:
        s.task->abandon();
        s.state = Slot::State::Done;
        return;
      case Move::kStartOver:
        return try_now(i);
      case Move::kAgainHere:
        watcher_.retrying(i, ended.result.error(), failure);
        return pause(s, *s.tries.pause_after(ended.retry_after), true);
      case Move::kFallBack:
        if (logged) log_line("download " + s.task->what() + " gives way to " + instead->what());
        s.instead = std::move(instead);
        s.task = s.instead.get();
        s.counted = 0;
        s.tries = Tries(timing_);
        s.since = {};
        std::fill(s.tried.begin(), s.tried.end(), false);
        s.network_only = true;
        s.last.clear();
        watcher_.fell_back(i);
        if (auto server = next_server(s); server && *server != s.server) move_to(i, *server);
        return try_now(i);
      case Move::kLocalFailure:
        return give_up(i, std::move(ended.result.error()));
      case Move::kNextServer:
      case Move::kWaitForNetwork:
      case Move::kGiveUp:
        break;
    }
    // Failed for good at this server: what that says of the server.
    bool broken = end.unreachable || failure == Failure::kNoConnection || ended.broken;
    if (servers_.failed(s.server, broken)) {
      bool missing = s.status == 404 || s.status == 410;
      log_failure("update server " + servers_.base(s.server) + " left out for this start: " +
                      std::string(failure_reason(failure, s.status, ended.broken && !missing)),
                  ended.result.error());
    }
    s.tried = std::move(tried);
    s.network_only = end.network_only;
    if (servers_.size() > 1) {
      s.last.resize(servers_.size());
      s.last[s.server] = ended.result.error();
    }
    if (move == Move::kNextServer) {
      if (logged) log_line("download " + s.task->what() + " is asked of " + servers_.base(*other) + " now");
      move_to(i, *other);
      return try_now(i);
    }
    if (move == Move::kWaitForNetwork) return wait_for_network(i, now, *network_wait);
    if (end.network_only && offline_since_)
      log_line("the network did not come back: waited " + span_text(waited));
    give_up(i, every_failure(s, std::move(ended.result.error())));
  }

  // Task `i`, which every server failed for good with the network gone, waits for it to come
  // back, from the bytes it has, for the pause `wait` (network_pause) from `now`.
  void wait_for_network(size_t i, Clock::time_point now, std::chrono::milliseconds wait) {
    Slot& s = *active_.at(i);
    if (!offline_since_) {
      offline_since_ = now;
      log_line("no update server can be reached: waiting for the network, at most " +
               span_text(timing_.network_wait));
    }
    ++s.network_pauses;
    s.network_only = true;
    std::fill(s.tried.begin(), s.tried.end(), false);
    if (auto first = next_server(s); first && *first != s.server) move_to(i, *first);
    s.tries = Tries(timing_);
    pause(s, wait, true);
  }

  // An answer came: the network is back, and the tasks that waited for it are tried at once,
  // each from the bytes it has.
  void online() {
    if (!offline_since_) return;
    log_line("the network is back after " + span_text(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                Clock::now() - *offline_since_)));
    offline_since_.reset();
    auto now = Clock::now();
    for (auto& [i, s] : active_) {
      if (s->network_pauses == 0) continue;
      s->network_pauses = 0;
      if (s->state == Slot::State::Pausing && s->retrying) s->due = now;
    }
    watcher_.online();
  }

  static std::string span_text(std::chrono::milliseconds span) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(span).count());
    return text;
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
    Error every("every update server failed: " + each);
    for (const auto& last : s.last)
      if (last) every.gather(*last);
    return every;
  }

  // Tells the server of `s` the body bytes its task took since the last count.
  void count(Slot& s) {
    std::uint64_t wire = s.task->account().wire;
    if (wire > s.counted) states_[s.server].wire += wire - s.counted;
    s.counted = wire;
  }

  // Counts what each transfer took, and each server's rate over the slow window it has been
  // busy for without a break.
  void take_account() {
    auto now = Clock::now();
    auto since = now - last_tick_;
    last_tick_ = now;
    std::vector<bool> busy(servers_.size(), false);
    for (auto& [i, s] : active_) {
      if (s->state != Slot::State::Running) continue;
      count(*s);
      // Paused time is no server's: none of them is busy while it lasts.
      if (http_.paused()) continue;
      busy[s->server] = true;
    }
    for (size_t k = 0; k < servers_.size(); ++k) {
      ServerState& state = states_[k];
      if (!busy[k]) {
        state.window.clear();
        continue;
      }
      state.busy += since;
      state.window.emplace_back(now, state.wire);
      while (state.window.size() > 2 && now - state.window[1].first >= timing_.slow_window)
        state.window.pop_front();
    }
  }

  // The running and pausing tasks of server `k` that may go elsewhere.
  std::vector<size_t> movable_at(size_t k) const {
    std::vector<size_t> out;
    for (const auto& [i, s] : active_)
      if (s->server == k && s->state != Slot::State::Done && !s->task->server() && s->placed)
        out.push_back(i);
    return out;
  }

  // Task `i` goes on at `server` from the bytes it has: its try here stops, what it kept stays.
  void hand_over(size_t i, size_t server) {
    Slot& s = *active_.at(i);
    if (s.state == Slot::State::Running) {
      http_.cancel(s);
      count(s);
      release(s);
      s.task->abandon();
    }
    move_to(i, server);
    s.state = Slot::State::Pausing;
    s.retrying = s.waiting = false;
    s.due = Clock::now();
  }

  // The server with the highest rate shown in this run, of those not left out.
  std::optional<size_t> fastest() const {
    std::optional<size_t> best;
    for (size_t k = 0; k < servers_.size(); ++k)
      if (states_[k].shown() && !servers_.left_out(k) && servers_.serves(k) &&
          (!best || *states_[k].shown() > *states_[*best].shown()))
        best = k;
    return best;
  }

  // A slow server (is_slow) is left out: its transfers go on at the best one, from the bytes
  // already had.
  void leave_slow_servers() {
    auto best = fastest();
    if (!best) return;
    double best_rate = *states_[*best].shown();
    for (size_t k = 0; k < servers_.size(); ++k) {
      auto lately = states_[k].lately(timing_.slow_window);
      if (k == *best || servers_.left_out(k) || !lately || !is_slow(*lately, best_rate, http_.held()))
        continue;
      servers_.leave_out(k);
      log_line("update server " + servers_.base(k) + " left out for this start: slow: " +
               std::to_string(static_cast<std::uint64_t>(*lately)) + " bytes a second against " +
               std::to_string(static_cast<std::uint64_t>(best_rate)) + " at " + servers_.base(*best));
      for (size_t i : movable_at(k)) {
        log_line("download " + active_.at(i)->task->what() + " goes on at " + servers_.base(*best));
        hand_over(i, *best);
      }
    }
  }

  // Once nothing is left to start, a server with nothing to do takes over a transfer where that
  // pays (worth_handing_over), from the bytes already had: the last large files of a release do
  // not wait on a slow server.
  void hand_over_at_the_end() {
    if (next_ < count_ || waiting()) return;
    for (size_t idle = 0; idle < servers_.size(); ++idle) {
      auto offered = states_[idle].shown();
      if (!offered || servers_.left_out(idle) || !servers_.serves(idle) || running_at(idle) > 0) continue;
      for (auto& [i, s] : active_) {
        if (s->state != Slot::State::Running || s->handed_over || s->task->server() || s->server == idle ||
            s->tried[idle])
          continue;
        auto there = states_[s->server].lately(timing_.slow_window);
        if (!there ||
            !worth_handing_over(s->task->left(), *offered, *there, running_at(s->server), http_.held()))
          continue;
        log_line("download " + s->task->what() + " goes on at " + servers_.base(idle) +
                 ", which has nothing to do");
        s->handed_over = true;
        hand_over(i, idle);
        break;
      }
    }
  }

  // With several servers: what each gave, and at what rate while it was busy.
  void tell_what_each_gave() const {
    if (servers_.size() < 2 || !files_) return;
    for (size_t k = 0; k < servers_.size(); ++k) {
      const ServerState& state = states_[k];
      if (state.files == 0 && state.wire == 0) continue;
      double seconds = std::chrono::duration<double>(state.busy).count();
      char rate[32];
      std::snprintf(rate, sizeof rate, "%.2f",
                    seconds > 0 ? static_cast<double>(state.wire) / seconds / 1e6 : 0.0);
      log_line("update server " + servers_.base(k) + " gave " + std::to_string(state.files) + " files, " +
               std::to_string(state.wire) + " bytes, at " + rate + " MB/s");
    }
  }

  // Task `i` failed for good; the task tidied up after its last try.
  void give_up(size_t i, Error error) {
    Slot& s = *active_.at(i);
    s.state = Slot::State::Done;
    s.network_pauses = 0;
    // A run that goes on without the task waits for the network only while another task does.
    if (offline_since_ && std::none_of(active_.begin(), active_.end(),
                                       [](const auto& each) { return each.second->network_pauses > 0; })) {
      offline_since_.reset();
      watcher_.online();
    }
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
  // When the run began to wait for the network, while it does (wait_for_network).
  std::optional<Clock::time_point> offline_since_;
  std::vector<ServerState> states_;
  Clock::time_point last_tick_;
  bool files_ = false;  // some task brings a file of the game directory
};

}  // namespace

bool decoder_fits(std::uint64_t need, std::uint64_t held, std::uint64_t limit) {
  return need == 0 || held == 0 || (need <= limit && held <= limit - need);
}

size_t under_way_together(std::span<const std::uint64_t> memories, size_t most, std::uint64_t limit) {
  std::uint64_t held = 0;
  size_t n = 0;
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
  Run run(
      http, servers, timing, tasks.size(), [&](size_t i, std::unique_ptr<Task>&) { return tasks[i]; }, rules,
      watcher);
  return run.all();
}

}  // namespace update
