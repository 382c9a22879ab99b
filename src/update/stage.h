// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// Where a verified file waits for its release to land. A download is decoded into a part file and
// checked against its signed digest as ever, but then renamed to a staged name rather than over
// the file it replaces: the game directory keeps the installed release, file for file, until
// every stale file is verified, and the switch (release_switch.h) then moves them all into
// place in one short pass.
//
// A staged file lies in the deepest folder of its destination's path that exists as a folder
// (through links, as a folder the player moved to another volume): on the destination's own
// volume, so that the move is one rename, and without making a folder before the switch. Its
// name (temporary.h) is taken from the destination's name and digest, so that a start that
// failed leaves verified files that the next start finds and takes instead of downloading
// them again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.h"

namespace update {

// Which folders below a game directory stand, as far as this run has looked: a release of many
// files in few folders looks at each folder once. A folder made after it was found missing
// only puts the files staged after in a shallower folder, where they are found all the same.
class FolderLooks {
 public:
  bool is_folder(const std::filesystem::path& dir, std::string_view folder);

 private:
  std::unordered_map<std::string, bool> seen_;
};

// How many of the folders on the path of `name` below `dir` exist as folders now, from the top:
// the staged file of `name` lies that deep. With `looks`, each folder is looked at once.
size_t stage_depth(const std::filesystem::path& dir, std::string_view name, FolderLooks* looks = nullptr);

// The staged file of `name` with the content of digest `sha256` (digest text), `depth` folders
// deep below `dir`.
std::filesystem::path staged_path(const std::filesystem::path& dir, std::string_view name,
                                  std::string_view sha256, size_t depth);

// Where the switch sets aside the file of the installed release at `name` until the new release
// stands whole: `depth` folders deep on its path, as a staged file.
std::filesystem::path old_path(const std::filesystem::path& dir, std::string_view name, size_t depth);

// The depth at which the staged file of `name` with content `sha256` lies (anything at its name,
// links not followed): in the folder stage_depth gives now, or one above it, made since the file
// was staged (by a file placed meanwhile, or by the player). None when there is none. With
// `regular`, tells whether what lies there is a regular file.
std::optional<size_t> find_staged(const std::filesystem::path& dir, std::string_view name,
                                  std::string_view sha256, FolderLooks* looks = nullptr,
                                  bool* regular = nullptr);

// Whether a staged file of `name` with content `sha256` lies there (find_staged) and holds that
// content: a regular file (never a link) whose digest is `sha256`. One that does not is removed,
// so that a download can take its place.
bool staged_and_sound(const std::filesystem::path& dir, std::string_view name, std::string_view sha256);

// Moves the staged file of `name` (content `sha256`, `depth` folders deep) to `dir`/`name` in one
// rename, making the folders on its path that are missing. Fails with the operating system's
// error under the path that failed.
Result<> place_staged(const std::filesystem::path& dir, std::string_view name, std::string_view sha256,
                      size_t depth);

}  // namespace update
