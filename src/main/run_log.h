// What the launcher's log says of a run as a whole: where it starts (the launcher, the machine,
// the update server, the launcher home and the release installed there), whether it may work in
// the launcher home, and how it ends. The job's steps write their own lines (log.h).
// Called on the UI thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"
#include "home_lock.h"

// Opens this run's log in log_dir() and writes its first lines. `download_url` is the update
// server's base, as the build sets it. A log that cannot be written is skipped.
void open_run_log(std::string_view download_url);

// Says whether this launcher holds the launcher home, waits for another launcher to leave it,
// or works without its lock.
void log_home_lock(HomeLock::State state);

// The last line of a run that started the new launcher at `program` (or failed to) and ends
// now for it.
void log_relaunch(const std::filesystem::path& program, const Result<>& started);

// The last line of a run: the process ends with `status`.
void log_exit(int status);
