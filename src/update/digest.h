// SHA-256 over bytes given in pieces, for everything that digests: files on disk, downloads as
// they are written, and the publisher's checks.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

class Sha256 {
 public:
  Sha256();
  // False when the library could not give a digest context; `update` and `hex` then do nothing.
  explicit operator bool() const { return ctx_ != nullptr; }
  void update(std::string_view bytes);
  // The digest of everything given so far, as 64 lowercase hex digits. Ends the digest: call
  // `reset` before giving more.
  std::string hex();
  void reset();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};
