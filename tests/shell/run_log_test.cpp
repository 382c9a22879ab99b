/*
 * Plays through the ways a launcher run can end and compares every line of `launcher.log` with the
 * expected texts. Each case opens the log, calls the functions that belong to that ending, closes
 * the log and only then reads it back. HOME lies in a temporary directory, so the log and the
 * paths named in it do too.
 */
#include "shell/run_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "home_files.h"
#include "log.h"
#include "shell/home.h"
#include "shell/job.h"
#include "support.h"
#include "system.h"
#include "update/verified.h"
#include "version.h"

using shell::HomeLock;
using shell::log_exit;
using shell::log_home_lock;
using shell::log_relaunch;
using shell::open_run_log;

namespace {

// The texts of the log's lines, after their timestamps.
std::vector<std::string> texts_of(const fs::path& file) {
  std::vector<std::string> texts;
  std::istringstream in(slurp(file));
  // Cuts through the first space: "T exit, status 0" gives "exit, status 0". A line without a
  // space stays whole, as `npos + 1` wraps to 0.
  for (std::string line; std::getline(in, line);) texts.push_back(line.substr(line.find(' ') + 1));
  return texts;
}

TEST(RunLog, NamesTheLauncherTheMachineTheServerAndTheHomeThenHowTheRunEnds) {
  TempDir tmp;
  ScopedEnv env("HOME", (tmp / "home").string());
  SystemInfo system = system_info();
  const std::vector<std::string> first{
      "VelmorDrovask " + std::string(launcher_version()) + ", process " + std::to_string(getpid()),
      "system: " + system.name + " " + system.version + ", " + system.architecture,
      "update server: http://127.0.0.1:1/game",
      "launcher home: ~/Library/Application Support/VelmorDrovask",
  };
  // `lines` is taken by value, so `first` stays unchanged for the next case.
  auto with = [&](std::vector<std::string> lines, const std::vector<std::string>& more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  // The two relaunch cases do not call `log_exit`, yet their texts end with the exit line too.
  const struct {
    const char* run;
    std::function<void()> ends;
    std::vector<std::string> texts;
  } cases[] = {
      {"a fresh install, closed by the player",
       [] {
         log_home_lock(HomeLock::State::Held);
         log_exit(0);
       },
       with(first, {"the launcher home is this launcher's", "exit, status 0"})},
      {"a launcher kept out by another",
       [] {
         log_home_lock(HomeLock::State::Busy);
         log_exit(0);
       },
       with(first, {"another launcher works in the launcher home: this one waits until it has gone",
                    "exit, status 0"})},
      {"a relaunch", [&] { log_relaunch(tmp / "home/Applications/VelmorDrovask", {}); },
       with(first, {"relaunch: ~/Applications/VelmorDrovask", "exit, status 0"})},
      {"a relaunch that fails", [&] { log_relaunch(tmp / "home/gone", fail(Error::os(ENOENT))); },
       with(first, {"the new launcher did not start: ~/gone: No such file or directory", "exit, status 0"})},
  };
  for (const auto& c : cases) {
    // The comparison below is with the whole file, so lines left from the previous case would fail
    // it.
    open_run_log("http://127.0.0.1:1/game");
    c.ends();
    close_log();
    auto texts = texts_of(log_dir().value() / "launcher.log");
    EXPECT_EQ(texts, c.texts) << c.run;
    // The home lies below this temporary directory, so a path written in full instead of with `~`
    // shows up here.
    for (const auto& text : texts) EXPECT_EQ(text.find(tmp.path().string()), std::string::npos) << text;
  }
}

}  // namespace
