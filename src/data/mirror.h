// Mirroring the San Andreas folder's data folders into the launcher's data directory: hard
// links where they can be made, copies where they cannot. The folder is read as `find -L`
// reads it: symbolic links are followed, a folder already on the way down is not entered again,
// and only regular files are mirrored. Runs on the preparation job's thread.
#pragma once

#include <filesystem>
#include <string>

#include "error.h"

namespace data {

// The folders mirrored, in order; each target takes the name as written here.
inline constexpr const char* kMirroredFolders[] = {"anim", "audio", "data", "models", "text"};
// Relative paths never mirrored, with everything below them (compared with `name_equal`).
inline constexpr const char* kNeverMirrored[] = {"audio/streams", "anim/cuts.img", "models/cutscene.img"};

// Files of one mirroring: hard-linked anew, copied, and passed over because their target is in
// place already.
struct MirrorCounts {
  size_t linked = 0, copied = 0, in_place = 0;
};

// Checks the folder with `check_sa` (touching nothing when it fails), then mirrors every
// mirrored folder that exists into `data`, counting into `counts` when given. The first error
// ends the run; nothing is undone. A link back to the San Andreas folder itself is passed over
// like any other way round.
Result<> make(const std::filesystem::path& sa, const std::filesystem::path& data,
              MirrorCounts* counts = nullptr);

// Mirrors `source` (known by `relative` below the San Andreas folder) to `target`: a directory
// is created and walked depth-first in listing order, unless it is one of the directories the
// walk came down through; a regular file whose target has another size (or no readable size)
// is hard-linked again (to the file a symbolic link names), or copied when the link fails, in
// both cases through a fresh name renamed over the target. Anything else (a FIFO, a device, a
// socket, a link that leads nowhere) is passed over, and so is an entry named as the launcher's
// temporaries are (temporary.h).
Result<> walk(const std::filesystem::path& source, const std::string& relative,
              const std::filesystem::path& target);

}  // namespace data
