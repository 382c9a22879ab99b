// The update server's client: the manifest, its signature and one zstd file per entry, all
// below one URL prefix. One `Server` per preparation job, used on that job's thread alone.
//
// Made for a home connection: a file streams from the socket through zstd into its part file
// and is never held in memory; every read is bounded by the signed manifest or a fixed cap; a
// transfer that stalls ends; failures that may pass are tried again, and a download that broke
// off continues from the compressed bytes kept so far.
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "error.h"
#include "manifest.h"
#include "part.h"
#include "path_rule.h"

// The most that the manifest and its signature may be.
inline constexpr std::uint64_t kManifestLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kSignatureLimit = 64;

// How long a `Server` waits. The defaults are the launcher's; tests shorten them.
struct Timing {
  // A transfer that takes fewer than `stall_floor` bytes of its body in any `stall` seconds,
  // from its start on, has stalled (stall.h): 32 KiB in 30 s is 1 KiB a second.
  std::chrono::seconds stall{30};
  std::uint64_t stall_floor = 32 * 1024;
  // The pauses before the second and the third try of a request that failed for a reason
  // that may pass. The server's Retry-After replaces them, cut to `longest_retry_after`.
  std::array<std::chrono::milliseconds, 2> retry_delays{std::chrono::seconds(1), std::chrono::seconds(4)};
  std::chrono::seconds longest_retry_after{30};
};

class Server {
 public:
  // No connection is made here. `extra_roots` (PEM) is trusted beside the built-in public
  // roots; only tests set it. `keep` is the folder where the compressed bytes of a download
  // that broke off are kept, named by the entry's digest, for a later try to ask only for the
  // rest (the launcher passes its home); without it every try starts from the first byte.
  explicit Server(std::string base, std::string_view extra_roots = {}, std::filesystem::path keep = {},
                  Timing timing = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The body at base/path, of at most `limit` bytes once a content coding is undone; more
  // fails with `path` as context over "longer than {limit}". A failed request fails with
  // `path` as context over the HTTP client's message; a body that breaks off fails with the
  // transfer error alone. Failures that may pass are tried twice more.
  Result<std::string> get(std::string_view path, std::uint64_t limit = kManifestLimit);

  // "manifest.json" (at most 64 MiB) and "manifest.sig" (at most 64 bytes), verified with `key`.
  Result<Manifest> manifest(const PublicKey& key);

  // Told, now and then while a file downloads, how many bytes of it are decoded so far.
  using OnProgress = std::function<void(std::uint64_t decoded)>;

  // Downloads "files/<name>.zst" and decodes it as it arrives into a part file at the top level
  // of `dir` (part.h), with the digest taken on the way; checks the digest against the
  // manifest, makes the file executable, creates its folders and renames it over the
  // destination in one step. Decoding past the entry's size, or compressed data longer than
  // zstd could need for it, is refused. A failure leaves no part file, no folder of the file's
  // own and the destination as it was. Failures that may pass are tried twice more, each try
  // asking only for what the kept bytes lack.
  Result<> fetch(const Manifest& manifest, std::string_view name, const std::filesystem::path& dir,
                 const OnProgress& progress = {});

  // Brings "<dir>/<name>" from the content whose digest is `patch.from`, which it must hold, to
  // the manifest's content by the patch "patches/<name>/<from>.zst": downloaded (at most
  // `patch.size` bytes, into a file of the folder of kept bytes that has no name, never into
  // memory), checked against `patch.sha256` ("<path>: the patch came damaged"), then applied and
  // installed as `apply_patch` does. Failures that may pass are tried twice more; every try
  // starts from the first byte. `progress` is told the patch's bytes received. A failure
  // leaves the file as it was and no part file: the caller then downloads the whole file.
  Result<> patch(const Manifest& manifest, std::string_view name, const std::filesystem::path& dir,
                 const Patch& patch, const OnProgress& progress = {});

  // Removes the kept bytes of every download whose digest is not in `digests`: files published
  // anew or already in place will not be asked for again. Failures are ignored.
  void keep_only(const std::set<std::string>& digests);

 private:
  struct CurlCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  // Sleeps before the try after `retries` failed ones.
  void pause(int retries, std::chrono::seconds retry_after) const;

  std::string base_;
  std::filesystem::path keep_;
  Timing timing_;
  std::unique_ptr<CURL, CurlCleanup> client_;
  char error_[CURL_ERROR_SIZE] = {};
};
