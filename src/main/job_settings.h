// What a preparation job needs besides the San Andreas folder: the build's settings in the
// launcher (build_config.h), others in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "manifest.h"
#include "server.h"

struct JobSettings {
  std::string download_url;  // the update server's base, ".../game"
  PublicKey key{};
  std::string extra_roots;                          // PEM trusted beside the built-in roots (tests only)
  std::optional<std::filesystem::path> executable;  // in place of the running one (tests only)
  Timing timing{};                                  // how long downloads wait (tests shorten it)
  // The free bytes of the file system that holds a path, in place of the system's answer
  // (tests only).
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space{};
};
