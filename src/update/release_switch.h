// The switch: once every stale file of a release is verified and staged (stage.h), one short pass
// puts them all in place and takes away the files the release no longer lists, with the folders
// that leaves empty, so that the game directory goes from one whole release to the next. Before
// the pass, a journal in the launcher home says what goes where; a run killed during the pass
// leaves it, and the next start completes the pass from it before anything else.
//
// What the switch takes away is only what the installed release listed (or, for a game directory
// installed before releases were kept, what the record of verified files knows), and never
// through a link: a file the player or the client put there stays, and so does every folder
// that still holds one. Used on the job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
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
  };
  std::vector<Move> moves;
  std::vector<std::string> removed;  // files taken away
  std::vector<std::string> folders;  // folders taken away when empty, the deepest first
};

// The files of the release installed in `dir` that `next` no longer lists: of `installed`, or of
// the record when there is no installed release.
std::vector<std::string> dropped_files(const Manifest& next, const Manifest* installed,
                                       const VerifiedFiles& record);

// The switch of `dir` to `next`, whose files `staged` are staged (each at the depth its folders
// give now), taking away `dropped`. Checks that the pass can be done before it starts: no file
// stands where a folder must be made ("{path}: a file the release does not list stands where
// it needs a folder"), nor a folder with files the launcher did not install where a file goes
// ("{name}: a folder of files the release does not list stands where it puts a file").
Result<Switch> plan_switch(const std::filesystem::path& dir, const Manifest& next,
                           std::span<const std::string_view> staged, std::vector<std::string> dropped);

// Runs the switch of the game directory `dir` of `launcher_home`: writes its journal, takes away
// the dropped files and the folders left empty, moves each staged file into place, and makes
// "next-release" the installed release. A staged file that is gone fails the switch ("{name}:
// its verified file is gone"). The journal stays until `end_switch`, which the caller runs once
// it has recorded the release as installed; a failure leaves it for the next start.
Result<> run_switch(const std::filesystem::path& launcher_home, const std::filesystem::path& dir,
                    const Switch& plan);

// Removes the journal: the switch is over.
void end_switch(const std::filesystem::path& launcher_home);
// Whether a switch's journal is there: a pass that failed, which the next start completes.
bool switch_pending(const std::filesystem::path& launcher_home);

// Completes the switch that a killed run left, from its journal, if there is one: what it did
// not do yet is done (a staged file already moved counts as moved), the release it put in place
// is made the installed one and its serial kept, and the journal goes. What cannot be done is
// told in the log and left to the start, which brings the game directory up to date as ever.
// True when there was a journal.
bool finish_switch(const std::filesystem::path& launcher_home, const std::filesystem::path& dir);

}  // namespace update
