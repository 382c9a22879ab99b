// Inside the update engine, and for the publisher's check of a release and the benchmark: the
// launcher's job goes through updater.h.
// The update server's client: what the launcher asks the server for. The signed manifest and its
// signature, and for each stale file its whole zstd form or a patch from the content the player
// has, all below one URL prefix (release_layout.h). Where the launcher knows several servers
// (server_list.h), the newest release that any of them serves is taken (release_choice.h), its files
// come from the servers that serve it, and a file that fails at one is asked of the others. One
// `Server` per preparation job, used on that job's thread alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/http.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/release_choice.h"
#include "update/server_list.h"
#include "update/step.h"
#include "update/timing.h"
#include "update/transfers.h"

namespace update {

class Server {
 public:
  // No connection is made here. `extra_roots` (PEM) is trusted beside the built-in public
  // roots; only tests set it. `kept` is the folder where the compressed bytes of a download
  // that broke off are kept, named by the entry's digest, for a later try to ask only for the
  // rest, and each server's last manifest (the launcher passes its home); without it every try
  // starts from the first byte and every manifest is asked for whole.
  explicit Server(std::string base, std::string_view extra_roots = {}, std::filesystem::path kept = {},
                  Timing timing = {});
  // The same for several servers, each a URL prefix, most preferred first.
  explicit Server(std::vector<std::string> bases, std::string_view extra_roots = {},
                  std::filesystem::path kept = {}, Timing timing = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The job asks for `manifest`, then `fetch_all` and `keep_only`. `get`, `fetch` and `patch`
  // below do one request or one file alone, each through the same transfers as `fetch_all`: the
  // tests and the benchmark drive the engine through them, the job never calls them.

  // The body at base/path, of at most `limit` bytes once a content coding is undone; more
  // fails with `path` as context over "longer than {limit}". A failed request fails with
  // `path` as context over the HTTP client's message; a body that breaks off fails with the
  // transfer error alone. Failures that may pass are tried twice more.
  Result<std::string> get(std::string_view path, std::uint64_t limit = kManifestLimit);

  // "manifest.json" (at most kManifestLimit) and "manifest.sig" (kSignatureSize), verified with `key`,
  // and not older than the release `installed` (check_serial): the newest of every server's
  // (choose_release). Its files then come only from the servers that gave this very manifest,
  // the most preferred first.
  Result<Manifest> manifest(const PublicKey& key, std::optional<std::uint64_t> installed = std::nullopt);
  // The same with every key the launcher trusts (every key of the list it is built with).
  Result<Manifest> manifest(std::span<const PublicKey> keys,
                            std::optional<std::uint64_t> installed = std::nullopt);
  // The same with the manifest's bytes and signature as signed. Asked again, it asks every
  // server afresh: what a server failed before counts for nothing. With `offline`, a start
  // that reaches no server because the network is gone waits for it as files do (fetch_all),
  // and `offline` hears of the wait (Watcher::offline, Watcher::online): a first install, which
  // has nothing to play meanwhile.
  Result<ReleaseChoice> release(std::span<const PublicKey> keys,
                                std::optional<std::uint64_t> installed = std::nullopt,
                                Watcher* offline = nullptr);

  // Told, now and then while a file downloads, how many bytes of it are done.
  using OnProgress = std::function<void(std::uint64_t done)>;

  // Downloads the file's object (release_layout.h) and decodes it into a part file as it arrives,
  // with the digest taken on the way; checks the digest against the manifest, makes the file
  // executable and renames it over the destination in one step. Decoding past the entry's size, or compressed
  // data longer than zstd could need for it, is refused. A failure leaves no part file and the
  // destination as it was. Failures that may pass are tried twice more, each try asking only for
  // what the kept bytes lack.
  Result<> fetch(const Manifest& manifest, std::string_view name, const std::filesystem::path& dir,
                 const OnProgress& progress = {});

  // Brings "<dir>/<name>" from the content whose digest is `patch.from`, which it must hold, to
  // the manifest's content by its patch (release_layout.h): downloaded (at most
  // `patch.size` bytes, into a file of the folder of kept bytes that has no name, never into
  // memory), checked against `patch.sha256` ("<path>: the patch came damaged"), then applied and
  // installed as `apply_patch` does. Failures that may pass are tried twice more; every try
  // starts from the first byte. `progress` is told the patch's bytes received. A failure
  // leaves the file as it was and no part file: the caller then downloads the whole file.
  Result<> patch(const Manifest& manifest, std::string_view name, const std::filesystem::path& dir,
                 const Patch& patch, const OnProgress& progress = {});

  // Where a verified file goes: into place at once, or staged (stage.h) for the switch
  // (release_switch.h) to put all of a release's files in place together.
  enum class Placing { AtOnce, Staged };

  // Brings every one of `files` up to date below `dir`, up to `most` side by side in the order
  // given: each as `patch` does where it has a patch, falling back to `fetch` when the patch
  // fails, else as `fetch` does, each verified file placed as `placing` says. Where every
  // server fails because the network is gone, waits for it to come back, for
  // `Timing::network_wait` at most, and goes on from the bytes it has (run_tasks). Ends at the
  // first file that fails for good, with its error; the others then stop, their part files go and
  // their kept bytes stay, and so do the files staged. `watcher` hears of the files by their
  // index in `files`.
  Result<> fetch_all(const Manifest& manifest, const std::vector<Step>& files,
                     const std::filesystem::path& dir, Watcher& watcher, size_t most = kParallel,
                     Placing placing = Placing::AtOnce);

  // The player's pause and speed limit (Http::control), for every transfer from now on;
  // `control` must outlive them.
  void control(const DownloadControl* control) { http_.control(control); }

  // Removes the kept bytes of every download whose digest is not in `digests`: files published
  // anew or already in place will not be asked for again. Failures are ignored.
  void keep_only(const std::set<std::string>& digests);

  // Whether a file failed, since the release was chosen, because a server lacks it (404, 410):
  // a release that a publisher pruned under a slow player, who may find a newer one now.
  bool lacked_a_file() const { return lacked_; }

 private:
  Result<> run(Task& task, Watcher& watcher);

  std::filesystem::path kept_;
  Timing timing_;
  Http http_;
  ServerList servers_;
  size_t from_ = 0;  // the server that gave the manifest
  bool lacked_ = false;
};

}  // namespace update
