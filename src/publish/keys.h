// The publisher's Ed25519 keys: the secret key that signs a release's manifest, and the public
// key, as the 64 hex digits a launcher is built with.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"
#include "update/manifest.h"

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
  // A new key held in memory alone (tests sign with it).
  static Result<SecretKey> generate();
  // The key pair of a 32-byte Ed25519 seed (RFC 8032's private key).
  static Result<SecretKey> from_seed(const unsigned char* seed);

  const update::PublicKey& public_key() const { return public_; }
  // The 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

 private:
  update::PublicKey public_{};
  std::array<unsigned char, 64> secret_{};  // libsodium's form: seed then public key
};

std::string to_hex(const update::PublicKey& key);
Result<update::PublicKey> key_from_hex(std::string_view hex);

}  // namespace publish
