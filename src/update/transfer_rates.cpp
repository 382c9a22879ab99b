// The update servers' rates in a run of transfers (transfer_run.h): counted as bytes come, and
// acted on by the rules of server_rates.h: a task placed where it gains most, a slow server left
// out, an idle one taking over near the end.

#include <algorithm>
#include <cstdio>

#include "log.h"
#include "update/server_rates.h"
#include "update/transfer_run.h"

namespace update {

// Measures what each server delivers and places or moves tasks by it. On every pass take_account
// adds new bytes and busy time to states_; leave_slow_servers and hand_over_at_the_end then
// compare the rates found there, and both move tasks through hand_over. pick uses the same rates
// when a task gets its first server. Bytes are credited to the server a slot names at that moment,
// so they must be counted before the slot moves.
std::optional<size_t> Run::pick(const Slot& s) const {
  // Above 0, so that before any rate is shown the server with the fewest transfers wins.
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
    // A server at 8 MB/s with 3 transfers offers 8 / 4 = 2; an idle one with no rate yet offers 8
    // / 1 = 8. On a tie the earlier server stays.
    double share = states_[k].shown().value_or(best_known) / static_cast<double>(busy + 1);
    if (share > chosen_share) chosen = k, chosen_share = share;
  }
  // Tells apart no usable server, where the list decides, from all of them full, where the empty
  // result makes the task wait.
  if (!any) return next_server(s);
  return chosen;
}

void Run::count(Slot& s) {
  std::uint64_t wire = s.task->account().wire;
  // wire is a running total. From 500 to 800 adds 300; if it then drops to 200, nothing is taken
  // back and counting goes on from 200.
  if (wire > s.counted) states_[s.server].wire += wire - s.counted;
  s.counted = wire;
}

void Run::take_account() {
  auto now = Clock::now();
  auto since = now - last_tick_;
  last_tick_ = now;
  std::vector<bool> busy(servers_.size(), false);
  for (auto& [i, s] : active_) {
    if (s->state != Slot::State::Running) continue;
    count(*s);
    // Paused time is no server's: none of them is busy while it lasts.
    if (http_.paused()) continue;
    // A flag, not a sum: two transfers at one server make it busy for the same time once.
    busy[s->server] = true;
  }
  for (size_t k = 0; k < servers_.size(); ++k) {
    ServerState& state = states_[k];
    if (!busy[k]) {
      // A break starts the window afresh, so idle time does not lower the rate.
      state.window.clear();
      continue;
    }
    state.busy += since;
    state.window.emplace_back(now, state.wire);
    // Keeps one sample at least as old as the window, so that it is spanned in full. With a window
    // of 10 s and samples at 0, 4, 11 and 15 s, the one at 0 goes and the one at 4 stays.
    while (state.window.size() > 2 && now - state.window[1].first >= timing_.slow_window)
      state.window.pop_front();
  }
}

std::vector<size_t> Run::movable_at(size_t k) const {
  std::vector<size_t> out;
  // Unplaced tasks are passed over: pick has yet to choose their server.
  for (const auto& [i, s] : active_)
    if (s->server == k && s->state != Slot::State::Done && !s->task->server() && s->placed) out.push_back(i);
  return out;
}

void Run::hand_over(size_t i, size_t server) {
  Slot& s = *active_.at(i);
  if (s.state == Slot::State::Running) {
    // Stopped and counted before move_to, while the slot still names the old server.
    http_.cancel(s);
    count(s);
    release(s);
    s.task->abandon();
  }
  move_to(i, server);
  // Not started here: the next pass of the loop does that when there is room.
  s.state = Slot::State::Pausing;
  s.retrying = s.waiting = false;
  s.due = Clock::now();
}

std::optional<size_t> Run::fastest() const {
  std::optional<size_t> best;
  for (size_t k = 0; k < servers_.size(); ++k)
    if (states_[k].shown() && !servers_.left_out(k) && servers_.serves(k) &&
        (!best || *states_[k].shown() > *states_[*best].shown()))
      best = k;
  return best;
}

void Run::leave_slow_servers(bool held) {
  auto best = fastest();
  if (!best) return;
  double best_rate = *states_[*best].shown();
  for (size_t k = 0; k < servers_.size(); ++k) {
    auto lately = states_[k].lately(timing_.slow_window);
    // The best server is never left out, so it stays valid for every hand-over below.
    if (k == *best || servers_.left_out(k) || !lately || !is_slow(*lately, best_rate, held)) continue;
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

void Run::hand_over_at_the_end(bool held) {
  // Until then idle servers get their work from tasks not yet started.
  if (next_ < count_ || waiting()) return;
  for (size_t idle = 0; idle < servers_.size(); ++idle) {
    auto offered = states_[idle].shown();
    if (!offered || servers_.left_out(idle) || !servers_.serves(idle) || running_at(idle) > 0) continue;
    for (auto& [i, s] : active_) {
      if (s->state != Slot::State::Running || s->handed_over || s->task->server() || s->server == idle ||
          s->tried[idle])
        continue;
      auto there = states_[s->server].lately(timing_.slow_window);
      if (!there || !worth_handing_over(s->task->left(), *offered, *there, running_at(s->server), held))
        continue;
      log_line("download " + s->task->what() + " goes on at " + servers_.base(idle) +
               ", which has nothing to do");
      // One such move for each task, so it cannot go back and forth between servers.
      s->handed_over = true;
      hand_over(i, idle);
      break;
    }
  }
}

void Run::tell_what_each_gave() const {
  if (servers_.size() < 2 || !files_) return;
  for (size_t k = 0; k < servers_.size(); ++k) {
    const ServerState& state = states_[k];
    if (state.files == 0 && state.wire == 0) continue;
    double seconds = std::chrono::duration<double>(state.busy).count();
    char rate[32];
    // 50,000,000 bytes in 20 busy seconds print as 2.50. A server may have bytes but no busy time
    // counted, hence the test for 0.
    std::snprintf(rate, sizeof rate, "%.2f",
                  seconds > 0 ? static_cast<double>(state.wire) / seconds / 1e6 : 0.0);
    log_line("update server " + servers_.base(k) + " gave " + std::to_string(state.files) + " files, " +
             std::to_string(state.wire) + " bytes, at " + rate + " MB/s");
  }
}

}  // namespace update
