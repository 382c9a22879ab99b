// The settings reader on any bytes, and the writer's output read back unchanged.
#include "shell/settings.h"

#include <cstdint>
#include <string_view>

using shell::parse_settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto settings = parse_settings(text);
  if (!settings || !settings->sa) return 0;
  auto bytes = encode_settings(*settings);
  if (!bytes) __builtin_trap();  // a path read from JSON is valid UTF-8
  auto again = parse_settings(*bytes);
  if (!again || again->sa != settings->sa) __builtin_trap();
  return 0;
}
