// The publisher's side of the update server: Ed25519 keys, and a release laid out as the
// launcher reads it ("manifest.json", "manifest.sig", "files/<path>.zst", and the patches
// "patches/<path>/<from>.zst"), with the earlier contents that patches are made from kept in
// "history/<digest>.zst".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "manifest.h"

namespace publish {

// A secret key held only as long as it is needed; wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  SecretKey(SecretKey&& other) noexcept;
  ~SecretKey();

  // Reads a PKCS#8 PEM Ed25519 key, as `openssl genpkey -algorithm ed25519` writes it.
  static Result<SecretKey> load(const std::filesystem::path& pem);
  // Makes a new key and writes it to `pem` (mode 0600); refuses to overwrite a file.
  static Result<SecretKey> generate(const std::filesystem::path& pem);
  // The key pair of a 32-byte Ed25519 seed (RFC 8032's private key).
  static SecretKey from_seed(const unsigned char* seed);

  const PublicKey& public_key() const { return public_; }
  // The 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  PublicKey public_{};
  std::array<unsigned char, 64> secret_{};  // libsodium's form: seed then public key
};

std::string to_hex(const PublicKey& key);
Result<PublicKey> key_from_hex(std::string_view hex);

struct Options {
  std::filesystem::path from, to;
  int level = 19;
  bool prune = false;
  // The release's serial; by default one more than the release in `to` has (1 for the first).
  std::optional<std::uint64_t> serial;
  // How many earlier contents of a changed file get a patch to its new content.
  unsigned patch_history = 3;
  unsigned threads = 0;  // 0: every core
  // Called after each file with files and bytes done of the totals.
  std::function<void(size_t files, size_t total_files, std::uint64_t bytes, std::uint64_t total_bytes)>
      progress;
};

struct Summary {
  std::uint64_t serial = 0;
  size_t files = 0, reused = 0, compressed = 0, pruned = 0;
  size_t patches = 0, patches_made = 0;  // listed in the manifest; of those, made by this run
  size_t pruned_patches = 0;             // patches and history files removed
  std::uint64_t bytes = 0, packed = 0;
};

// Publishes every regular file below `options.from` into `options.to`, signed with `key`.
// Names the launcher would refuse, names needing URL escapes, links and special files stop it
// before anything is written, and so does a `serial` not higher than that of the release in
// `to`.
//
// When `to` holds an earlier release, the content of each file about to be replaced is kept in
// "history/<digest>.zst" first, and each changed file gets patches from its earlier contents:
// the one it had, then those its earlier patches start from, up to `patch_history` of them,
// wherever the history holds them. A patch is listed only when it is smaller than half of the
// file's whole ".zst"; an unchanged file keeps its patches. `prune` removes the ".zst" files,
// patches and history that the new release no longer lists or needs.
Result<Summary> publish(const SecretKey& key, const Options& options);

// Every problem of a published release: signature, missing files, files that do not decode to
// their digest, patches that are missing, of another digest or size than listed, or that do not
// decode from their earlier content (where the history holds it) to their file's digest. Empty
// when the release is whole.
std::vector<std::string> verify(const PublicKey& key, const std::filesystem::path& dir);

// The SHA-256 and length of what a zstd file decodes to, against `prefix` for a patch; every
// decoded piece goes to `sink` too when one is given.
Result<std::pair<std::string, std::uint64_t>> decoded_digest(
    const std::filesystem::path& zst, std::string_view prefix = {},
    const std::function<Result<>(std::string_view)>& sink = {});

// Compresses `source` into `target` against `earlier` (a file's earlier content) as zstd's
// prefix, with long-distance matching and a window that reaches across it, at `level`: a patch
// that decodes, with `earlier` as its prefix, to the content of `source`. Written through a
// fresh file and renamed into place.
Result<> make_patch(std::string_view earlier, const std::filesystem::path& source,
                    const std::filesystem::path& target, int level);

}  // namespace publish
