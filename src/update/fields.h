// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// Little-endian fields of the launcher's own binary files (the record of verified files, the
// switch's journal): written by `put_field`, read back by `FieldCursor`, and each file closed by
// the SHA-256 of every byte before it, so that a file cut short or damaged is never taken.
#pragma once

#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "update/digest.h"

namespace update {

template <class T>
void put_field(std::string& out, T value) {
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// A length of at most 4 GiB, then the bytes.
inline void put_text(std::string& out, std::string_view text) {
  put_field<std::uint32_t>(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Takes fixed-size pieces off the front of the bytes; once a piece is missing, every later
// take gives zeros and `ok` stays false.
class FieldCursor {
 public:
  explicit FieldCursor(std::string_view bytes) : rest_(bytes) {}

  template <class T>
  T take() {
    T value{};
    if (auto bytes = piece(sizeof value); ok_) {
      std::memcpy(&value, bytes.data(), sizeof value);
      if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
    }
    return value;
  }

  std::string_view piece(size_t n) {
    if (!ok_ || n > rest_.size()) {
      ok_ = false;
      return {};
    }
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }

  // What put_text wrote.
  std::string_view text() { return piece(take<std::uint32_t>()); }

  bool ok() const { return ok_; }
  size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

inline constexpr size_t kChecksumSize = sizeof(Digest);

// The bytes before the checksum that closes `bytes`, when it matches them.
inline std::optional<std::string_view> checked_body(std::string_view bytes) {
  if (bytes.size() < kChecksumSize) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - kChecksumSize);
  Sha256 sum;
  if (!sum) return std::nullopt;
  sum.update(body);
  Digest digest = sum.finish();
  if (std::memcmp(digest.data(), bytes.data() + body.size(), kChecksumSize) != 0) return std::nullopt;
  return body;
}

}  // namespace update
