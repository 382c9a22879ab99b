/*
 * Starts a shell script as the client from a launcher home inside a temporary directory and
 * compares what the script saw with what `play` should hand it: working directory, three variables
 * and no arguments. HOME points into that directory, so `play` finds the script there. The script
 * reports through a file, which `wait_for` polls for. A second test checks the error text when the
 * client cannot be started.
 */
#include "shell/play.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support.h"

using shell::play;

namespace {

// Waits for a file that a started program writes.
std::string wait_for(const fs::path& p) {
  // At most 500 rounds of 10 ms, about five seconds; then the empty result fails the caller's
  // comparison.
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p) && fs::file_size(p) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return slurp(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

}  // namespace

TEST(Play, StartsTheClientInTheGameDirectoryWithItsVariables) {
  TempDir tmp;
  ScopedEnv env("HOME", (tmp / "home").string());
  // An inherited value that must not reach the client: the expected output has the data directory
  // instead.
  ScopedEnv old_sa("SA_DIR", "/stale/value");
  ScopedEnv out("DROVASK_TEST_OUT", (tmp / "seen.txt").string());
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  // The script writes under another name and renames at the end, so the awaited file appears
  // complete.
  fs::path client =
      tmp.write(launcher_home / "game/drovask-client",
                "#!/bin/sh\n{ pwd; echo \"SA_DIR=$SA_DIR\"; echo \"DROVASK_BACKEND=$DROVASK_BACKEND\";"
                " echo \"DROVASK_MODELS=$DROVASK_MODELS\"; echo \"ARGS=$#\"; } > \"$DROVASK_TEST_OUT.tmp\"\n"
                "mv \"$DROVASK_TEST_OUT.tmp\" \"$DROVASK_TEST_OUT\"\n");
  chmod(client.c_str(), 0755);
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto started = play("https://api.example.test");
  // Goes back before the assertion, which may leave the test while the temporary directory is
  // about to be deleted.
  fs::current_path(cwd);
  ASSERT_TRUE(started) << started.error().text();
  std::string game = (launcher_home / "game").string();
  EXPECT_EQ(wait_for(tmp / "seen.txt"),
            game + "\nSA_DIR=" + (launcher_home / "data").string() +
                "\nDROVASK_BACKEND=https://api.example.test\nDROVASK_MODELS=" + game + "/models\nARGS=0\n");
}

TEST(Play, AMissingClientIsReported) {
  TempDir tmp;
  ScopedEnv env("HOME", (tmp / "home").string());
  fs::create_directories(tmp / "home/Library/Application Support/VelmorDrovask/game");
  auto started = play("https://api.example.test");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the game did not start: " + std::generic_category().message(ENOENT));
  // A file that is there but not executable.
  tmp.write("home/Library/Application Support/VelmorDrovask/game/drovask-client", "data");
  // `write` creates the file without an execute bit, and starting such a file is refused even to
  // root, hence EACCES.
  started = play("https://api.example.test");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the game did not start: " + std::generic_category().message(EACCES));
}
