/*
 * Words the milestones of a run for the log. The opening lines are gathered first and handed to
 * open_log together; the lock's state goes through log_line, and the ends of the job and of the
 * run go through log_end_line.
 */
#include "shell/run_log.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "log.h"
#include "shell/home.h"
#include "system.h"
#include "text.h"
#include "update/installed_serial.h"
#include "version.h"

namespace shell {

using update::serial_text;

namespace fs = std::filesystem;

// Without a log directory it returns before asking for anything else. A launcher home that cannot
// be found only leaves its own line out.
void open_run_log(std::string_view download_url) {
  auto dir = log_dir();
  if (!dir) return;
  SystemInfo system = system_info();
  std::vector<std::string> lines{
      "VelmorDrovask " + std::string(launcher_version()) + ", process " + std::to_string(::getpid()),
      "system: " + system.name + " " + system.version + ", " + system.architecture,
      "update server: " + std::string(download_url),
  };
  // The installed serial is the job's to tell: it reads the record of verified files anyway.
  if (auto launcher_home = shell::launcher_home())
    lines.push_back("launcher home: " + launcher_home->string());
  open_log(*dir, lines);
}

void log_home_lock(HomeLock::State state) {
  switch (state) {
    case HomeLock::State::Held:
      log_line("the launcher home is this launcher's");
      break;
    case HomeLock::State::Busy:
      log_line("another launcher works in the launcher home: this one waits until it has gone");
      break;
    case HomeLock::State::Unavailable:
      log_line("the launcher home cannot be locked: this launcher works without the lock");
      break;
  }
}

// Both counts are written as given: 120 and 3 read "120 files in place, 3 installed in this run".
void log_job_end(JobEnd end, size_t in_place, size_t installed, std::optional<std::uint64_t> serial) {
  log_end_line(std::string("the job ended: ") + (end == JobEnd::Ready ? "Ready" : "Relaunch") + ", " +
               std::to_string(in_place) + " files in place, " + std::to_string(installed) +
               " installed in this run, serial " + serial_text(serial));
}

// Still worded as Ready, because the installed release can be played; the reason for the failed
// update closes the line.
void log_job_end_installed(std::optional<std::uint64_t> serial, std::string_view why) {
  log_end_line("the job ended: Ready with the installed release, serial " + serial_text(serial) + ": " +
               std::string(why));
}

void log_job_failed(std::string_view text) { log_end_line("the job failed: " + std::string(text)); }

// Writes two lines, the start's outcome and then the exit. The status is 0 even when the start
// failed, matching the caller, which ends the process with 0 either way.
void log_relaunch(const fs::path& program, const Result<>& started) {
  if (started) log_end_line("relaunch: " + path_text(program));
  else log_end_line("the new launcher did not start: " + path_text(program) + ": " + started.error().text());
  log_exit(0);
}

void log_exit(int status) { log_end_line("exit, status " + std::to_string(status)); }

}  // namespace shell
