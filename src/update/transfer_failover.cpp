// What follows a try of a task in a run of transfers (transfer_run.h): the retry policy's move
// (next_move) carried out on the task's place, the servers, the watcher and the log.

#include <algorithm>
#include <cstdio>

#include "log.h"
#include "update/retry.h"
#include "update/transfer_run.h"

namespace update {

// Builds the one-line tally that settle() logs for both good and failed downloads. It reads like
// "<what> from <server>: HTTP 206, 2 tries, 900 bytes on the wire, 1200 decoded, resumed at byte
// 50, 1.25 s"; the resume part appears only when the start is past byte 0.
std::string Run::account(const Slot& s) const {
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

// Carries out what follows one try: gathers the facts into a TryEnd, lets next_move choose, then
// acts. Cases that leave the server's standing alone return from the switch; the three that break
// share the tail below, which first records the failure against the server.
void Run::settle(size_t i, Ended ended, Failure failure) {
  Slot& s = *active_.at(i);
  bool logged = !s.task->what().empty();
  bool network = !ended.result && !ended.local && network_down(failure, s.status);
  // The server just tried is marked so before the next is chosen; what its failure says of it
  // changes its own standing alone, so the choice made now is the one made then.
  std::vector<bool> tried = s.tried;
  // Marked on a copy: s.tried takes it only in the tail, so another try at the same server leaves
  // the slot's set as it was.
  tried[s.server] = true;
  auto other = next_server(s, tried);
  auto now = Clock::now();
  auto waited = offline_since_ ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *offline_since_)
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
  // The first answer assumes a fallback exists. If the task then makes none, the same facts are
  // put to next_move again with that choice struck out, so kFallBack goes on only with `instead`
  // set.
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
      // The pause is read without a check, so next_move must choose kAgainHere only while tries
      // are left.
      return pause(s, *s.tries.pause_after(ended.retry_after), true);
    case Move::kFallBack:
      // Logged before the swap: when the current task is itself an earlier fallback, s.instead
      // owns it, and the assignment below destroys it. s.task must be pointed at the new one
      // straight after.
      if (logged) log_line("download " + s.task->what() + " gives way to " + instead->what());
      s.instead = std::move(instead);
      s.task = s.instead.get();
      s.counted = 0;
      s.tries = Tries(timing_);
      s.since = {};
      std::fill(s.tried.begin(), s.tried.end(), false);
      // Starts true and is kept only while each failure is a network one; a single failure of
      // another kind clears it in the tail.
      s.network_only = true;
      s.last.clear();
      watcher_.fell_back(i);
      if (auto server = next_server(s); server && *server != s.server) move_to(i, *server);
      return try_now(i);
    case Move::kLocalFailure:
      // A fault on this side says nothing of the server, so this skips servers_.failed and reports
      // the error alone.
      return give_up(i, std::move(ended.result.error()));
    case Move::kNextServer:
    case Move::kWaitForNetwork:
    case Move::kGiveUp:
      break;
  }
  // Failed for good at this server: what that says of the server.
  bool broken = end.unreachable || failure == Failure::kNoConnection || ended.broken;
  if (servers_.failed(s.server, broken)) {
    // For a 404 or 410 failure_reason is passed false for broken, even when ended.broken is set.
    bool missing = s.status == 404 || s.status == 410;
    log_failure("update server " + servers_.base(s.server) + " left out for this start: " +
                    std::string(failure_reason(failure, s.status, ended.broken && !missing)),
                ended.result.error());
  }
  s.tried = std::move(tried);
  s.network_only = end.network_only;
  if (servers_.size() > 1) {
    // One place per server, sized here because it starts empty and a fallback clears it. A later
    // failure at the same server replaces the earlier one. The error is copied, as give_up still
    // needs it below.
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

// Puts the slot into the outage that the whole run shares: the first slot to arrive starts its
// clock, later ones join it, so the time waited counts from that first moment.
void Run::wait_for_network(size_t i, Clock::time_point now, std::chrono::milliseconds wait) {
  Slot& s = *active_.at(i);
  if (!offline_since_) {
    offline_since_ = now;
    log_line("no update server can be reached: waiting for the network, at most " +
             span_text(timing_.network_wait));
  }
  ++s.network_pauses;
  s.network_only = true;
  // Every server may be asked again after the pause, since a network failure rules none of them
  // out.
  std::fill(s.tried.begin(), s.tried.end(), false);
  if (auto first = next_server(s); first && *first != s.server) move_to(i, *first);
  s.tries = Tries(timing_);
  pause(s, wait, true);
}

// Ends the outage, and does nothing when there is none. Slots that were waiting get their pause
// count back to zero, so a later outage starts from the first pause again.
void Run::online() {
  if (!offline_since_) return;
  log_line("the network is back after " +
           span_text(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *offline_since_)));
  offline_since_.reset();
  auto now = Clock::now();
  for (auto& [i, s] : active_) {
    if (s->network_pauses == 0) continue;
    s->network_pauses = 0;
    // Cuts the rest of the pause short.
    if (s->state == Slot::State::Pausing && s->retrying) s->due = now;
  }
  watcher_.online();
}

std::string Run::span_text(std::chrono::milliseconds span) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(span).count());
  return text;
}

// Joins the last error of each server that failed. With fewer than two on record, as with a single
// server, the error comes back unchanged.
Error Run::every_failure(const Slot& s, Error error) const {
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

void Run::give_up(size_t i, Error error) {
  Slot& s = *active_.at(i);
  // Done and the zeroed pause count come before the search below, or this slot would still count
  // as waiting and keep the outage open.
  s.state = Slot::State::Done;
  s.network_pauses = 0;
  // A run that goes on without the task waits for the network only while another task does.
  if (offline_since_ && std::none_of(active_.begin(), active_.end(),
                                     [](const auto& each) { return each.second->network_pauses > 0; })) {
    offline_since_.reset();
    watcher_.online();
  }
  watcher_.gave_up(i, s.status);
  // Once set, failure_ reaches next_move as run_failed when the other slots settle. Without the
  // rule the run goes on and only the watcher hears of the error.
  if (rules_.first_failure_ends) failure_ = std::move(error);
  else watcher_.failed(i, error);
}

}  // namespace update
