/*
 * Computes SHA-256 through OpenSSL's EVP interface, over pieces or a whole file, and turns digests
 * into hex text and back. An object whose context could not be made or initialised holds none,
 * which its methods check before they touch it. The file overload that gives text adds only a
 * buffer and the hex form to the one that fills a caller's buffer.
 */
#include "update/digest.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "handles.h"

namespace update {

namespace fs = std::filesystem;

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // A failed initialisation drops the context too, so one null test covers both failures.
  if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
}

void Sha256::update(std::string_view bytes) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  // Without this, the zeros of `finish` would come out as 64 plausible digits.
  if (!ctx_) return {};
  return digest_text(finish());
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  if (ctx_) EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length);
  return digest;
}

void Sha256::reset() {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

std::string digest_text(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::optional<Digest> parse_digest(std::string_view text) {
  Digest out{};
  // The length check keeps both indices of the loop below inside `text`.
  if (text.size() != out.size() * 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < out.size(); ++i) {
    int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

Result<Digest> sha256_of(const fs::path& path, std::span<std::uint8_t> buffer) {
  // Non-blocking, so that a FIFO put in a file's place cannot hold the caller in `open`.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_os(errno);
  Sha256 digest;
  if (!digest) return fail("SHA-256 is not available");
  for (;;) {
    // Any read error ends the digest, an interrupted read too.
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail_os(errno);
    // Zero means the end of the file, so `buffer` must not be empty: a read into no room gives
    // zero too.
    if (n == 0) break;
    digest.update({reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)});
  }
  return digest.finish();
}

Result<std::string> sha256_of(const fs::path& path) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  auto digest = sha256_of(path, buffer);
  if (!digest) return fail(std::move(digest.error()));
  return digest_text(*digest);
}

}  // namespace update
