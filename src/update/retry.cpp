/*
 * Turns the facts of one failed or finished try into a decision, by pure functions that keep no
 * state. The sorting functions judge a failure's kind and status, and next_move weighs such
 * answers, gathered in a TryEnd, in a fixed order where the first match wins. Only Tries remembers
 * anything: how many failures one request has used up.
 */
#include "update/retry.h"

#include <algorithm>

namespace update {

bool may_pass(Failure failure, long status) {
  switch (failure) {
    case Failure::kNoName:
    case Failure::kNoConnection:
    case Failure::kHandshake:
    case Failure::kTimedOut:
    case Failure::kCut:
    case Failure::kStalled:
      return true;
    case Failure::kStatus:
      return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
             status == 504;
    case Failure::kNone:
    case Failure::kTrust:
    case Failure::kOther:
      return false;
  }
  return false;
}

std::string_view failure_reason(Failure failure, long status, bool damaged) {
  // The status outranks the rest: a 404 whose bytes were also damaged reads "lacks the file".
  if (status == 404 || status == 410) return "lacks the file";
  if (damaged) return "damaged";
  switch (failure) {
    case Failure::kNoConnection:
      return "refused";
    case Failure::kTimedOut:
    case Failure::kStalled:
      return "timed out";
    case Failure::kNoName:
    case Failure::kHandshake:
    case Failure::kTrust:
      return "cannot be had";
    default:
      return "failed";
  }
}

bool unreachable(Failure failure) {
  return failure == Failure::kNoName || failure == Failure::kHandshake || failure == Failure::kTrust;
}

bool again_here(bool passes, bool unreachable, bool elsewhere) {
  return passes && !(unreachable && elsewhere);
}

bool network_down(Failure failure, long status) {
  switch (failure) {
    case Failure::kNoName:
    case Failure::kNoConnection:
    case Failure::kTimedOut:
      return true;
    case Failure::kCut:
      // A status other than 0 means an answer had begun, so the network was there.
      return status == 0;
    default:
      return false;
  }
}

std::optional<std::chrono::milliseconds> network_pause(bool network_down, bool waits_for_network, int pauses,
                                                       std::chrono::milliseconds waited,
                                                       const Timing& timing) {
  // Stopping at the limit here keeps the remainder subtracted below above zero.
  if (!network_down || !waits_for_network || waited >= timing.network_wait) return std::nullopt;
  auto longest = timing.network_pause * kNetworkPauseGrowth;
  auto pause = timing.network_pause;
  // With a first pause of 1 s and a longest of 10 s, four earlier pauses double it to 16 s, which
  // the minimum cuts to 10 s. Stopping at the longest keeps a large count from overflowing.
  for (int i = 0; i < pauses && pause < longest; ++i) pause *= 2;
  return std::min({pause, longest, timing.network_wait - waited});
}

Move next_move(const TryEnd& end) {
  if (end.succeeded) return end.more ? Move::kGoOn : Move::kDone;
  if (end.run_failed) return Move::kStop;
  if (end.again) return Move::kStartOver;
  // This asks whether the run has other servers, not whether one is still unasked; another_server
  // tells that.
  bool elsewhere = !end.local && !end.pinned && end.several_servers;
  bool waiting = end.waiting_for_network && end.network;
  if (!waiting && again_here(end.passes, end.unreachable, elsewhere) && end.tries_left)
    return Move::kAgainHere;
  // Weighed before the local failure, so a task with a fallback takes it even when this machine
  // failed.
  if (end.fallback) return Move::kFallBack;
  if (end.local) return Move::kLocalFailure;
  if (end.another_server) return Move::kNextServer;
  if (end.network_only && end.network_may_wait) return Move::kWaitForNetwork;
  return Move::kGiveUp;
}

std::optional<std::chrono::milliseconds> Tries::pause_after(std::chrono::seconds retry_after) {
  // This also keeps the index into retry_delays in range.
  if (failed_ == kRetries) return std::nullopt;
  auto pause = retry_after > std::chrono::seconds(0)
                   ? std::chrono::milliseconds(std::min(retry_after, timing_.longest_retry_after))
                   : timing_.retry_delays[static_cast<size_t>(failed_)];
  // A pause the server asked for uses up a retry too, so the next failure takes the second delay,
  // not the first.
  ++failed_;
  return pause;
}

}  // namespace update
