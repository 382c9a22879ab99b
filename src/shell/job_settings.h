// What a preparation job needs besides the San Andreas folder: the build's settings in the
// launcher (build_config.h), others in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "update/download_control.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/timing.h"

namespace shell {

struct JobSettings {
  // The update servers' bases, ".../game", in order of preference, separated by spaces.
  std::string download_url;
  // The keys a manifest may be signed with, in the order the launcher was built with them.
  std::vector<update::PublicKey> keys;
  std::string extra_roots;                          // PEM trusted beside the built-in roots (tests only)
  std::optional<std::filesystem::path> executable;  // in place of the running one (tests only)
  update::Timing timing{};                          // how long downloads wait (tests shorten it)
  size_t parallel = update::kParallel;              // downloads at once
  // The player's pause and speed limit for the files' downloads, shared with the screen.
  std::shared_ptr<update::DownloadControl> control{};
  // The free bytes of the file system that holds a path, in place of the system's answer
  // (tests only).
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space{};
};

}  // namespace shell
