// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// Which release a job installs: every update server is asked for its signed manifest at once,
// and the newest release that a launcher key vouches for and that is not older than the one
// installed is taken. A server that answers slowly cannot hold the start up: once one server has
// given a good manifest, the others have `Timing::manifest_grace` to give theirs. Each server's
// last signed manifest is kept, so that a start with nothing new costs each server two answers
// 304 without a body. Used on the job's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "update/http.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/server_list.h"
#include "update/timing.h"
#include "update/transfers.h"

namespace update {

// The one size of a signature (an Ed25519 signature, raw).
inline constexpr std::uint64_t kSignatureSize = 64;

struct ReleaseChoice {
  Manifest manifest;
  size_t server = 0;                // the most preferred server that gave it
  std::vector<bool> serving{};      // the servers that gave this very manifest
  std::string text{}, signature{};  // its bytes and their signature, as signed
};

// "manifest.json" and "manifest.sig" from every server of `list`, each pair verified with
// `keys`; the highest serial among those not older than `installed` (check_serial), the most
// preferred server's on a tie. A manifest whose signature does not match is asked for again,
// both files, once after `Timing::republish_pause`. With a `kept` folder (the launcher home),
// each server's last verified pair is kept there and asked for again only if it changed; a file
// whose server gave no ETag and a Last-Modified too close to its Date to tell two versions apart
// (strong_validator) is not kept: the next start asks for it whole. A kept
// copy that cannot be used as it stands (a signature of another length than 64 bytes, anything
// but a regular file, unreadable, or a pair that the keys do not vouch for once the server has
// confirmed it) counts as none: the pair is asked for whole, at once, and the copies written
// anew. A kept copy is never read through a link.
//
// When no server gives a manifest that can be taken: with one server, its error; with several,
// the most preferred server's refusal of an older release when every server offered an older
// one, else "every update server failed: " and each server's failure. With `offline`, a server
// that cannot be reached because the network is gone is waited for (RunRules::waits_for_network),
// and `offline` hears of the wait.
Result<ReleaseChoice> choose_release(Http& http, const ServerList& list, const Timing& timing,
                                     std::span<const PublicKey> keys, std::optional<std::uint64_t> installed,
                                     const std::filesystem::path& kept, Watcher* offline = nullptr);

}  // namespace update
