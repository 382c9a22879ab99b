// Mirroring the San Andreas folder's data folders into the launcher's data directory: hard
// links where they can be made, copies where they cannot. Runs on the preparation job's thread.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

// The folders mirrored, in order; each target takes the name as written here.
inline constexpr const char* kMirroredFolders[] = {"anim", "audio", "data", "models", "text"};
// Relative paths never mirrored, with everything below them (compared with `name_equal`).
inline constexpr const char* kSkipped[] = {"audio/streams", "anim/cuts.img", "models/cutscene.img"};

// Checks the folder with `check_sa` (touching nothing when it fails), then mirrors every
// mirrored folder that exists into `data`. The first error ends the run; nothing is undone.
Result<> make(const std::filesystem::path& sa, const std::filesystem::path& data);

// Mirrors `source` (known by `relative` below the San Andreas folder) to `target`: a directory
// is created and walked depth-first in listing order; a file whose target has another size (or
// no readable size) is linked again, or copied when the link fails.
Result<> walk(const std::filesystem::path& source, const std::string& relative,
              const std::filesystem::path& target);
