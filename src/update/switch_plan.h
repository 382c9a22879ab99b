// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The switch's plan (release_switch.h runs it): what goes where, what of the installed release
// goes, what of the player's moves aside; made before the pass, kept in its journal. Used on the
// job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/manifest.h"
#include "update/verified.h"

namespace update {

struct Switch {
  // The release the game directory holds after the switch.
  std::optional<std::uint64_t> serial;
  // The signature of the "next-release" file that becomes the installed release; empty when
  // the installed release stays (its files are only repaired).
  std::string release;
  // The staged files, each moved to its name; the views point into the manifest (or the journal
  // read back), which outlives the switch.
  struct Move {
    std::string_view name, sha256;
    std::uint32_t depth = 0;  // of the folder it is staged in (stage_depth)
    bool replaces = false;    // a file of the installed release stands at the name: set aside first
  };
  std::vector<Move> moves;
  std::vector<std::string> removed;  // files taken away
  std::vector<std::string> folders;  // folders taken away when empty, the deepest first
  // The player's things in the release's way, each moved aside to a name of its own.
  struct Aside {
    std::string from, to;
  };
  std::vector<Aside> asides;
  // False for the journal of an older launcher, which wrote over the installed files in place.
  bool undoable = true;
};

// The files of the release installed in `dir` that `next` no longer lists: of `installed`, or of
// the record when there is no installed release.
std::vector<std::string> dropped_files(const Manifest& next, const Manifest* installed,
                                       const VerifiedFiles& record);

// The switch of `dir` to `next`, whose files `staged` are staged (each at the depth its folders
// give now), taking away `dropped`; `ours` tells the names the installed release listed. A file
// or folder that is not the installed release's, where a file goes or a folder must be made, is
// moved aside. Checks that the pass can be done before it starts: every file it moves and its
// folder unlocked ("{path}: it is locked, and the update cannot move it").
Result<Switch> plan_switch(const std::filesystem::path& dir, const Manifest& next,
                           std::span<const std::string_view> staged, std::vector<std::string> dropped,
                           const std::function<bool(std::string_view)>& ours);

}  // namespace update
