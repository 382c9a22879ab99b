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

// The tries of one request.
class Tries {
 public:
  explicit Tries(const Timing& timing) : timing_(timing) {}

  // After a try that failed in a way that may pass, with the server's Retry-After (0 when it
  // gave none): the pause before the next try, or nothing when no try is left.
  std::optional<std::chrono::milliseconds> pause_after(std::chrono::seconds retry_after);

  // Tries made so far, this one included.
  int made() const { return failed_ + 1; }

 private:
  Timing timing_;
  int failed_ = 0;
};

}  // namespace update
