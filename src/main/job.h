// The preparation job: mirrors the San Andreas data, brings the game directory up to date from
// the update server, and replaces the launcher when the game directory carries a new one.
// Runs on its own worker thread and talks to the screen only through its channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "error.h"
#include "manifest.h"
#include "progress.h"
#include "server.h"
#include "verified.h"

inline constexpr const char* kGameDir = "game";
inline constexpr const char* kDataDir = "data";
inline constexpr const char* kPlatform = "macos";
inline constexpr const char* kLauncherFile = "VelmorDrovask";
// The record of verified files of the game directory, in the launcher home.
inline constexpr const char* kVerifiedFile = "verified-files";

// What a job needs besides the folder: the build's settings in the launcher, others in tests.
struct JobSettings {
  std::string download_url;  // the update server's base, ".../game"
  PublicKey key{};
  std::string extra_roots;                          // PEM trusted beside the built-in roots (tests only)
  std::optional<std::filesystem::path> executable;  // in place of the running one (tests only)
  Timing timing{};                                  // how long downloads wait (tests shorten it)
  // The free bytes of the file system that holds a path, in place of the system's answer
  // (tests only).
  std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space{};
};

// The job's steps. Sends Status messages, then Ready, or Relaunch after replacing the launcher.
// Errors come back unchanged from the step that failed.
Result<> work(const std::filesystem::path& sa, ProgressSender& sender, const JobSettings& settings);

// Runs `job` and sends its error as a Failed message. An exception that escapes it,
// std::bad_alloc included, is sent as Failed too: nothing that goes wrong in a job ends the
// process.
void run_guarded(ProgressSender& sender, const std::function<Result<>()>& job);

// The worker thread's body: runs `work` guarded as above.
void run_job(const JobSettings& settings, std::filesystem::path sa, ProgressSender sender);

// Whether the running executable `exe` differs from the launcher file of `game`: by size
// without reading either, else by digest, the launcher file's taken from `verified` while the
// file is unchanged since it was recorded. Errors of reading or looking at either file come
// back unchanged.
Result<bool> launcher_differs(const std::filesystem::path& game, const std::filesystem::path& exe,
                              const VerifiedFiles& verified);

// Replaces `exe` with a copy of `candidate` and keeps the old one under the "old" extension
// (replacing a file there). The copy is made under a fresh name beside `exe`; the old launcher
// is then hard-linked to the old name and the copy renamed over `exe`, so the path always holds
// a launcher. Only where no hard link can be made is the old one moved aside first. True when
// replaced. False, with nothing changed, when the executable's folder cannot be written (a
// read-only volume, a translocated or an administrator's install): the launcher then runs on
// as it is. A failing step leaves the executable in place.
Result<bool> replace_executable(const std::filesystem::path& candidate, const std::filesystem::path& exe);
