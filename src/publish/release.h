// The publisher's side of the update server: Ed25519 keys, and a release laid out as the
// launcher reads it ("manifest.json", "manifest.sig", "files/<path>.zst").
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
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
  unsigned threads = 0;  // 0: every core
  // Called after each file with files and bytes done of the totals.
  std::function<void(size_t files, size_t total_files, std::uint64_t bytes, std::uint64_t total_bytes)>
      progress;
};

struct Summary {
  size_t files = 0, reused = 0, compressed = 0, pruned = 0;
  std::uint64_t bytes = 0, packed = 0;
};

// Publishes every regular file below `options.from` into `options.to`, signed with `key`.
// Names the launcher would refuse, names needing URL escapes, links and special files stop it
// before anything is written.
Result<Summary> publish(const SecretKey& key, const Options& options);

// Every problem of a published release: signature, missing files, files that do not decode to
// their digest. Empty when the release is whole.
std::vector<std::string> verify(const PublicKey& key, const std::filesystem::path& dir);

// The SHA-256 and length of what a zstd file decodes to.
Result<std::pair<std::string, std::uint64_t>> decoded_digest(const std::filesystem::path& zst);

}  // namespace publish
