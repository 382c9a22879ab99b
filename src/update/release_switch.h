// The switch: once every stale file of a release is verified and staged (stage.h), one short pass
// puts them all in place and takes away the files the release no longer lists, with the folders
// that leaves empty, so that the game directory goes from one whole release to the next. Before
// the pass, a journal in the launcher home says what goes where; a run killed during the pass
// leaves it, and the next start completes the pass from it before anything else.
//
// The pass can be undone: each file of the installed release that it replaces or takes away is
// first set aside (stage.h's old_path) and only removed once the new release is recorded, so a
// pass that fails (a locked file, a folder it cannot write, no room) puts back what it moved, in
// reverse, and the game directory holds the installed release whole again. A killed pass is
// completed forward at the next start where every step can be done, and undone where one cannot.
//
// What the switch takes away is only what the installed release listed (or, for a game directory
// installed before releases were kept, what the record of verified files knows), and never
// through a link: a file the player or the client put there stays, and so does every folder
// that still holds one. A file or folder of the player's that stands where the release puts a
// file or needs a folder is moved aside beside it ("screens.png" to "screens (мой).png"), never
// overwritten. Used on the job's thread.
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

// Runs the switch of the game directory `dir` of `launcher_home`: writes its journal, sets aside
// the dropped files, takes away the folders left empty, moves the player's things aside, moves
// each staged file into place, and makes "next-release" the installed release. A staged file
// that is gone fails the switch ("{name}: its verified file is gone"), as does any step the file
// system refuses; what the pass did is then undone and the journal goes, unless the undo itself
// failed, which leaves it for the next start. After success the journal stays until
// `end_switch`, which the caller runs once it has recorded the release as installed.
Result<> run_switch(const std::filesystem::path& launcher_home, const std::filesystem::path& dir,
                    const Switch& plan);

// The switch is over: what the pass set aside of the installed release goes, then the journal.
void end_switch(const std::filesystem::path& launcher_home, const std::filesystem::path& dir,
                const Switch& plan);
// Whether a switch's journal is there: a pass that failed, which the next start completes.
bool switch_pending(const std::filesystem::path& launcher_home);

// Completes the switch that a killed run left, from its journal, if there is one: what it did
// not do yet is done (a staged file already moved counts as moved), the release it put in place
// is made the installed one and its serial kept, and the journal goes. Where a step cannot be
// done, the pass is undone instead and the installed release stays (told in the log). True when
// there was a journal; a failure when the pass can be neither completed nor undone, with the
// journal left for the next start.
Result<bool> finish_switch(const std::filesystem::path& launcher_home, const std::filesystem::path& dir);

}  // namespace update
