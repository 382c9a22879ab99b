// The path rule: an accepted name never climbs out of the game directory, and never starts at
// the root.
#include "update/path_rule.h"

#include <cstdint>
#include <filesystem>
#include <string_view>

using update::path_allowed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  if (!path_allowed(name)) return 0;
  if (name.empty() || name.front() == '/' || name.find(':') != std::string_view::npos) __builtin_trap();
  // Resolved lexically below a base, an accepted name stays below it.
  std::filesystem::path base("/base/game");
  auto joined = (base / std::filesystem::path(name)).lexically_normal();
  auto rel = joined.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") __builtin_trap();
  return 0;
}
