// The preparation job: mirrors the San Andreas data, brings the game directory up to date from
// the update server, and replaces the launcher when the game directory carries a new one.
// Runs on its own worker thread and talks to the screen only through its channel.
#pragma once

#include <filesystem>
#include <functional>

#include "error.h"
#include "shell/job_settings.h"
#include "shell/progress.h"

namespace shell {

// The job's steps. Sends Status messages, then Ready, or Relaunch after replacing the launcher.
// Errors come back unchanged from the step that failed.
Result<> work(const std::filesystem::path& sa, ProgressSender& sender, const JobSettings& settings);

// Runs `job` and sends its error as a Failed message. An exception that escapes it,
// std::bad_alloc included, is sent as Failed too: nothing that goes wrong in a job ends the
// process.
void run_guarded(ProgressSender& sender, const std::function<Result<>()>& job);

// The worker thread's body: runs `work` guarded as above.
void run_job(const JobSettings& settings, std::filesystem::path sa, ProgressSender sender);

}  // namespace shell
