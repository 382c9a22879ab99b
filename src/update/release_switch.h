// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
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
#include "update/switch_plan.h"

namespace update {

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
