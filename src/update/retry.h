// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The retry policy of every request to an update server, whole: which failures may pass, which
// say that a server cannot be had at all, how often a request is tried and after which pause.
//
// A failure that may pass (the name did not resolve, no connection, a TLS handshake that broke
// off, a reset, a stall, a body cut short, an answer 408, 429, 500, 502, 503 or 504) is tried
// twice more: after the pauses of `Timing::retry_delays`, or after the pause the server asks
// for in Retry-After, at most `Timing::longest_retry_after`. Any other failure is final
// at once. An install that every server fails so because the network is gone waits for it
// (network_pause) instead of ending. A server that cannot be had at all (its name does not
// resolve, its TLS fails) is not tried again when another server can be asked instead. The HTTP
// client only sorts what libcurl says into the kinds below; what each kind means is decided here.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <tuple>

#include "update/limits.h"
#include "update/timing.h"

namespace update {

// A request is tried once more after each of the pauses, so their number is that of the retries.
inline constexpr int kRetries = static_cast<int>(std::tuple_size_v<decltype(Timing::retry_delays)>);

// How an exchange failed, as far as the policy tells failures apart.
enum class Failure {
  kNone,          // not at the transport: it succeeded, or its recipient stopped it
  kNoName,        // the server's name did not resolve
  kNoConnection,  // no connection could be made
  kHandshake,     // the TLS handshake broke off
  kTrust,         // the server's certificate or TLS settings were refused
  kTimedOut,      // connecting took too long
  kCut,           // a reset, a body cut short, nothing at all, an HTTP/2 error
  kStalled,       // too little arrived over the stall window
  kStatus,        // the server answered with an error status
  kOther,         // anything else
};

// Whether a try that failed so may succeed if made again (`status`: the answer's, for kStatus).
bool may_pass(Failure failure, long status);

// Whether the failure says that the server cannot be had at all for this start.
bool unreachable(Failure failure);

// Whether a try that failed is made again at the same server: one that may pass, unless the
// server cannot be had at all and `elsewhere`, another server, can be asked instead.
bool again_here(bool passes, bool unreachable, bool elsewhere);

// Why a server that failed a request is left out, in the log's words: "refused" (no
// connection), "timed out" (connecting, or a stall), "lacks the file" (404, 410), "damaged" (bytes
// that cannot be the file), "cannot be had" (its name or its TLS), else "failed".
std::string_view failure_reason(Failure failure, long status, bool damaged);

// Whether the failure says that the network is gone rather than anything of the server: the
// name did not resolve, no connection, connecting took too long, or the connection broke before
// any answer came (`status` 0). A server that answered, even with an error, is there.
bool network_down(Failure failure, long status);

// Once every server that a transfer may be asked of has failed it for good: the pause after
// which it is tried again, waiting for the network, or nothing when it gives up. It waits only
// where `waits_for_network` (an install under way, or a first install), and only when
// `network_down` holds of every server's last failure; `pauses` is the pauses this wait has
// made so far for the transfer, `waited` how long the wait has lasted. The pauses double from
// `Timing::network_pause` to kNetworkPauseGrowth times it (1, 2, 4, 8, then every 10 s), the
// last one cut so that no try comes after `Timing::network_wait`.
std::optional<std::chrono::milliseconds> network_pause(bool network_down, bool waits_for_network, int pauses,
                                                       std::chrono::milliseconds waited,
                                                       const Timing& timing);

// How a try of a task ended, as the order of what comes next reads it: each a plain fact the
// transfers gather from the try, the task, the servers and the wait for the network.
struct TryEnd {
  bool succeeded = false;            // the try brought what it asked for
  bool more = false;                 // and the task has more to ask of the same server
  bool run_failed = false;           // another task's failure for good ends the run
  bool again = false;                // the task starts over at once from the first byte
  bool passes = false;               // the failure may pass (may_pass)
  bool unreachable = false;          // the server cannot be had at all (unreachable)
  bool local = false;                // this machine failed: no server does better
  bool pinned = false;               // the task may be asked of one server alone
  bool several_servers = false;      // the run has more than one update server
  bool tries_left = false;           // at this server (Tries::left)
  bool network = false;              // the failure says the network is gone (network_down)
  bool waiting_for_network = false;  // the task is tried again as the network comes back
  bool fallback = false;             // something may be brought instead (a patch's whole file)
  bool another_server = false;       // a server that has not failed the task is left to ask
  // Every server that failed the task for good since it last waited for the network failed it
  // for the network's sake, this one included.
  bool network_only = false;
  bool network_may_wait = false;  // network_pause gives a pause: the wait may go on
};

// What the transfers do after a try, in the order the policy weighs it.
enum class Move {
  kGoOn,            // it succeeded and has more to ask of the same server
  kDone,            // it succeeded: the task is done
  kStop,            // the run ends with another task's failure: this one stops
  kStartOver,       // again at once, from the first byte
  kAgainHere,       // again at the same server, after the next pause of its tries
  kFallBack,        // its fallback takes its place
  kLocalFailure,    // it fails for good: this machine failed it
  kNextServer,      // it failed for good here and is asked of the next server
  kWaitForNetwork,  // every server failed it with the network gone: it waits for the network
  kGiveUp,          // every server that may be asked failed it: it fails for good
};

// The failover order, whole. A failure that may pass is tried again here after a pause while
// tries are left, unless the server cannot be had and another can (again_here), or the task
// waits for the network, which makes one try at each server a pause; then the fallback; then a
// local failure ends it; then the next server; then, where every server failed it only because
// the network is gone, the wait for the network; else it gives up.
Move next_move(const TryEnd& end);

// The tries of one request.
class Tries {
 public:
  explicit Tries(const Timing& timing) : timing_(timing) {}

  // After a try that failed in a way that may pass, with the server's Retry-After (0 when it
  // gave none): the pause before the next try, or nothing when no try is left.
  std::optional<std::chrono::milliseconds> pause_after(std::chrono::seconds retry_after);

  // Tries made so far, this one included.
  int made() const { return failed_ + 1; }
  // Whether a failure that may pass would be tried again: pause_after gives a pause.
  bool left() const { return failed_ < kRetries; }

 private:
  Timing timing_;
  int failed_ = 0;
};

}  // namespace update
