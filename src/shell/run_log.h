// What the launcher's log says of a run as a whole: where it starts (the launcher, the machine,
// the update server, the launcher home and the release installed there), whether it may work in
// the launcher home, how its preparation job ends and how the run ends. The job's steps write
// their own lines (log.h). Called on the UI thread, but for the job's end, on the job's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"
#include "shell/home_lock.h"

namespace shell {

// Opens this run's log in log_dir() and writes its first lines. `download_url` is the update
// server's base, as the build sets it. A log that cannot be written is skipped.
void open_run_log(std::string_view download_url);

// Says whether this launcher holds the launcher home, waits for another launcher to leave it,
// or works without its lock.
void log_home_lock(HomeLock::State state);

// How a job that brought every file of the release into place ended.
enum class JobEnd {
  Ready,     // the "Играть" screen
  Relaunch,  // the launcher replaced itself and starts anew
};

// The job's last line, written before the screen hears of its end: how it ended, the files of
// the release in place (`in_place`), those installed in this run and the release's serial.
void log_job_end(JobEnd end, size_t in_place, size_t installed, std::optional<std::uint64_t> serial);

// The last line of a job that could not bring the release it was offered, but found the release
// installed whole, which the player may play: its serial and why the update failed (log_text of
// hint.h: the hint in English, then the whole chain).
void log_job_end_installed(std::optional<std::uint64_t> serial, std::string_view why);

// The last line of a job that failed: its error as log_text (hint.h) gives it, the whole chain
// that the screen shows, behind the hint in English where there is one.
void log_job_failed(std::string_view text);

// The last line of a run that started the new launcher at `program` (or failed to) and ends
// now for it.
void log_relaunch(const std::filesystem::path& program, const Result<>& started);

// The last line of a run: the process ends with `status`.
void log_exit(int status);

}  // namespace shell
