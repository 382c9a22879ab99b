// The launcher's update of itself: when the game directory carries a launcher file that the
// signed manifest lists and that differs from the running executable, the executable is
// replaced by a copy of it, the old one kept under the "old" extension, and the new one started.
// Runs on the job's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "error.h"
#include "shell/job_settings.h"
#include "update/manifest.h"
#include "update/verified.h"

namespace shell {

// The launcher's own executable: the one running, or the one a test names.
Result<std::filesystem::path> launcher_executable(const JobSettings& settings);

// Where the launcher that a self-update replaces is kept: `exe` with the extension "old".
std::filesystem::path old_launcher(std::filesystem::path exe);

// What the launcher's update of itself came to, when nothing failed.
struct SelfUpdated {
  // The executable, which now holds the new launcher, to be started in this one's place (the
  // job sends Relaunch with it); none when this launcher stays.
  std::optional<std::filesystem::path> relaunch{};
  // When a newer launcher was there but the executable's folder cannot be written: the line the
  // player is shown under the button, since this launcher now stays as it is.
  std::optional<std::string> note{};
};

// Replaces the launcher when the launcher file of `game` is listed in `manifest` and differs
// from it, and gives the executable to relaunch. Nothing to relaunch, with nothing changed,
// when there is no such file, it does not differ, or the executable's folder cannot be written
// (then with a note).
Result<SelfUpdated> self_update(const update::Manifest& manifest, const std::filesystem::path& game,
                                const update::VerifiedFiles& verified, const JobSettings& settings);

// The note for a launcher at `exe` that cannot replace itself. macOS runs a quarantined
// download from a random read-only folder (its path holds "/AppTranslocation/") until the
// player moves it to Applications, so that player is asked to; anyone else learns that the
// folder is read-only. Plain logic on the path, so that every platform's tests can reach it.
std::string not_updated_note(const std::filesystem::path& exe);

// Whether the running executable `exe` differs from the launcher file of `game`: by size
// without reading either, else by digest, the launcher file's taken from `verified` while the
// file is unchanged since it was recorded. An error of looking at either file names that file;
// an error of taking a digest is the operating system's alone.
Result<bool> launcher_differs(const std::filesystem::path& game, const std::filesystem::path& exe,
                              const update::VerifiedFiles& verified);

// Replaces `exe` with a copy of `candidate` and keeps the old one under the "old" extension
// (replacing a file there). The copy is made under a fresh name beside `exe`; the old launcher
// is then hard-linked to the old name and the copy renamed over `exe`, so the path always holds
// a launcher. Only where no hard link can be made is the old one moved aside first. True when
// replaced. False, with nothing changed and a line in the log, when the executable's folder
// cannot be written (a read-only volume, a translocated or an administrator's install): the
// launcher then runs on as it is. A failing step leaves the executable in place, and its error
// says "cannot replace <exe>" over the cause.
Result<bool> replace_executable(const std::filesystem::path& candidate, const std::filesystem::path& exe);

}  // namespace shell
