// The manifest reader on any bytes: it answers with a manifest or an error, never a crash.
#include <cstdint>
#include <string_view>

#include "update/manifest.h"

using update::Manifest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = Manifest::parse(text);
  if (manifest) {
    for (const auto& [name, entry] : manifest->files) (void)entry.size;
  } else if (manifest.error().text().empty()) {
    __builtin_trap();  // every refusal says why
  }
  return 0;
}
