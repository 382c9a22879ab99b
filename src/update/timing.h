// Every time limit of the update engine, in one place (the size and count limits are in
// limits.h). The defaults in `Timing` are the launcher's; tests shorten them. The constants
// below are never changed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace update {

struct Timing {
  // Connecting to the update server, TLS included.
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  // The transfers under way together take fewer than `stall_floor` bytes of their bodies in any
  // `stall` seconds: they have stalled (stall.h). 32 KiB in 30 s is 1 KiB a second.
  std::chrono::seconds stall{30};
  std::uint64_t stall_floor = 32 * 1024;
  // The pauses before the second and the third try of a request that failed in a way that may
  // pass (retry.h). The server's Retry-After replaces them, cut to `longest_retry_after`.
  std::array<std::chrono::milliseconds, 2> retry_delays{std::chrono::seconds(1), std::chrono::seconds(4)};
  std::chrono::seconds longest_retry_after{30};
  // Every update server is asked for its manifest at once; once one has given a good one, the
  // others have this long to give theirs, and a server that has not is passed over for the
  // start: no server, slow or stalled, holds a start up for longer.
  std::chrono::milliseconds manifest_grace{std::chrono::seconds(30)};
  // A manifest whose signature does not match is asked for again, both files, once, after this
  // pause: a publisher's upload may have put up the new manifest.json before its manifest.sig.
  std::chrono::milliseconds republish_pause{std::chrono::seconds(2)};
  // Where several servers give the release, one whose transfers bring less than a quarter of
  // the best server's rate over this long gives them up to a faster one, and takes no more.
  std::chrono::milliseconds slow_window{std::chrono::seconds(10)};
  // An install that no server can be reached for, the network gone (retry.h, network_down),
  // waits this long in all for it to come back before it gives up: Wi-Fi that reconnects, a Mac
  // waking from sleep, a router that restarts. 0: it gives up at once.
  std::chrono::milliseconds network_wait{std::chrono::minutes(2)};
  // The first pause of that wait; each next one doubles, up to kNetworkPauseGrowth times it.
  std::chrono::milliseconds network_pause{std::chrono::seconds(1)};
};

// How often a run of transfers wakes at the latest to tell progress and look for stalls.
inline constexpr std::chrono::milliseconds kTick{100};

// A connection idle this long is probed by TCP keep-alive, and probed again as often: a
// connection that a router or a sleeping laptop dropped without a word is found dead.
inline constexpr std::chrono::seconds kKeepAlive{15};

// A proxy auto-configuration script that gives no answer for a URL within this long (it could
// not be fetched, or it runs on) leaves that URL's way straight (proxy.h).
inline constexpr std::chrono::seconds kProxyScriptWait{5};

}  // namespace update
