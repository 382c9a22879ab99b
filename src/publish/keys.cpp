/*
 * Makes, loads, stores and uses Ed25519 key pairs, with OpenSSL for PEM files and libsodium for
 * signing. An OpenSSL key passes through from_evp, which takes out its 32-byte seed and has
 * from_seed build libsodium's 64-byte form. The secret is wiped on move and on destruction.
 */
#include "publish/keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "handles.h"

namespace fs = std::filesystem;

namespace publish {

using update::PublicKey;

namespace {

struct FreeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

// Drops the result of fclose, so code that must know whether its writes arrived has to release the
// stream and close it itself, as generate does.
struct CloseFile {
  void operator()(FILE* f) const { std::fclose(f); }
};

Result<SecretKey> from_evp(EVP_PKEY* pkey, const std::string& name) {
  unsigned char seed[32];
  size_t length = sizeof seed;
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519 || EVP_PKEY_get_raw_private_key(pkey, seed, &length) != 1 ||
      length != sizeof seed)
    return fail(name + " is not an Ed25519 private key");
  auto key = SecretKey::from_seed(seed);
  sodium_memzero(seed, sizeof seed);
  return key;
}

}  // namespace

// Arrays are copied by a move, so the source has to be wiped by hand to leave one holder of the
// secret.
SecretKey::SecretKey(SecretKey&& other) noexcept : public_(other.public_), secret_(other.secret_) {
  sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

Result<SecretKey> SecretKey::from_seed(const unsigned char* seed) {
  // sodium_init returns 1 when it ran before, so only a negative result is a failure.
  if (sodium_init() < 0) return fail("libsodium cannot start");
  SecretKey key;
  // libsodium derives the same key pair from a seed as OpenSSL and RFC 8032 do.
  crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed);
  return key;
}

Result<SecretKey> SecretKey::generate() {
  if (sodium_init() < 0) return fail("libsodium cannot start");
  SecretKey key;
  crypto_sign_keypair(key.public_.data(), key.secret_.data());
  return key;
}

Result<SecretKey> SecretKey::load(const fs::path& pem) {
  std::unique_ptr<FILE, CloseFile> file(std::fopen(pem.c_str(), "rb"));
  if (!file) return fail(Error::os(errno).context("cannot read the key " + pem.string()));
  // With no callback given, OpenSSL asks on the terminal for the passphrase of an encrypted key.
  KeyPtr pkey(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!pkey) return fail(pem.string() + " is not a PEM private key");
  return from_evp(pkey.get(), pem.string());
}

Result<SecretKey> SecretKey::generate(const fs::path& pem) {
  KeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pkey) return fail("cannot make an Ed25519 key");
  auto key = from_evp(pkey.get(), "the new key");
  if (!key) return key;
  // O_EXCL makes an existing file an error, so the unlink below can only remove a file made here.
  Fd fd(::open(pem.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::os(errno).context("cannot create " + pem.string()));
  ::fchmod(fd.get(), 0600);  // whatever the umask left
  std::unique_ptr<FILE, CloseFile> file(::fdopen(fd.get(), "wb"));
  if (file) (void)fd.release();  // the stream closes it now
  bool written =
      file && PEM_write_PrivateKey(file.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Buffered bytes may reach the disk only at fclose, so a full disk can show up here. The release
  // keeps the deleter from closing the stream twice.
  if (!written || std::fclose(file.release()) != 0) {
    ::unlink(pem.c_str());
    return fail("cannot write " + pem.string());
  }
  return key;
}

std::string SecretKey::sign(std::string_view message) const {
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return sig;
}

std::string to_hex(const PublicKey& key) {
  // Two digits for each of 32 bytes, and the closing zero.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
  return hex;
}

Result<PublicKey> key_from_hex(std::string_view hex) {
  PublicKey key{};
  size_t length = 0;
  const char* end = nullptr;
  // Given `end`, sodium_hex2bin stops at a character that is no hex digit without failing, so the
  // length is checked too: 64 characters whose 11th is 'g' give 5 bytes.
  if (hex.size() != 64 ||
      sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
      length != 32)
    return fail("a public key is 64 hex digits");
  return key;
}

}  // namespace publish
