// The whole check: the first 32 bytes are the key, the next 64 the signature, the rest the
// manifest. A signature made by nobody must never let the reader see the bytes.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "update/manifest.h"

using update::Manifest;
using update::PublicKey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size < 96) return 0;
  PublicKey key;
  std::memcpy(key.data(), data, 32);
  std::string_view sig(reinterpret_cast<const char*>(data + 32), 64);
  std::string_view text(reinterpret_cast<const char*>(data + 96), size - 96);
  auto manifest = Manifest::verified(text, sig, key);
  if (manifest) __builtin_trap();  // a forgery found by chance would be news
  const auto& outer = manifest.error().outer();
  if (outer != "the launcher's key" && outer != "the manifest's signature does not match") __builtin_trap();
  return 0;
}
