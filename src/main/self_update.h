// The launcher's update of itself: when the game directory carries a launcher file that the
// signed manifest lists and that differs from the running executable, the executable is
// replaced by a copy of it, the old one kept under the "old" extension, and the new one started.
// Runs on the job's thread.
#pragma once

#include <filesystem>

#include "error.h"
#include "job_settings.h"
#include "manifest.h"
#include "progress.h"
#include "verified.h"

// The launcher's own executable: the one running, or the one a test names.
Result<std::filesystem::path> launcher_executable(const JobSettings& settings);

// Where the launcher that a self-update replaces is kept: `exe` with the extension "old".
std::filesystem::path old_launcher(std::filesystem::path exe);

// Replaces the launcher when the launcher file of `game` is listed in `manifest` and differs
// from it, and sends Relaunch. True when it did; false, with nothing changed, when there is no
// such file, it does not differ, or the executable's folder cannot be written.
Result<bool> self_update(const Manifest& manifest, const std::filesystem::path& game,
                         const VerifiedFiles& verified, ProgressSender& sender, const JobSettings& settings);

// Whether the running executable `exe` differs from the launcher file of `game`: by size
// without reading either, else by digest, the launcher file's taken from `verified` while the
// file is unchanged since it was recorded. An error of reading or looking at either file names
// that file.
Result<bool> launcher_differs(const std::filesystem::path& game, const std::filesystem::path& exe,
                              const VerifiedFiles& verified);

// Replaces `exe` with a copy of `candidate` and keeps the old one under the "old" extension
// (replacing a file there). The copy is made under a fresh name beside `exe`; the old launcher
// is then hard-linked to the old name and the copy renamed over `exe`, so the path always holds
// a launcher. Only where no hard link can be made is the old one moved aside first. True when
// replaced. False, with nothing changed, when the executable's folder cannot be written (a
// read-only volume, a translocated or an administrator's install): the launcher then runs on
// as it is. A failing step leaves the executable in place, and its error says "cannot replace
// <exe>" over the cause.
Result<bool> replace_executable(const std::filesystem::path& candidate, const std::filesystem::path& exe);
