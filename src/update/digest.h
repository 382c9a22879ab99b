// SHA-256 for everything that digests, and the digest's text: over bytes given in pieces
// (downloads as they are written, the publisher's checks) and of whole files on disk
// (`sha256_of`, which the launcher's file state and self-update use).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "update/limits.h"

namespace update {

// The 32 bytes of a SHA-256 digest.
using Digest = std::array<std::uint8_t, 32>;

// The digest as 64 lowercase hex digits, the form the manifest writes.
std::string digest_text(const Digest& digest);
// The digest written as exactly 64 lowercase hex digits; nothing for any other text, so that
// `parse_digest(t) == d` holds exactly when `digest_text(d) == t`.
std::optional<Digest> parse_digest(std::string_view text);

class Sha256 {
 public:
  Sha256();
  // False when the library could not give a digest context; `update` and `hex` then do nothing.
  explicit operator bool() const { return ctx_ != nullptr; }
  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 lowercase hex digits. Ends the digest: call
  // `reset` before giving more.
  std::string hex();
  // The same as its 32 bytes (all zero without a context).
  Digest finish();
  void reset();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The SHA-256 of the file's content, read through `buffer`, which the caller may use again
// for the next file. Fails with the operating system's error alone.
Result<Digest> sha256_of(const std::filesystem::path& path, std::span<std::uint8_t> buffer);

// The SHA-256 of the file's content as 64 lowercase hex digits, read through one 1 MiB buffer.
// Fails with the operating system's error alone.
Result<std::string> sha256_of(const std::filesystem::path& path);

}  // namespace update
