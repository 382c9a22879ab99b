// One launcher at a time in a launcher home: a second is refused until the first has gone,
// whatever stands at the lock path, when several start at once, and when no lock can be made.
#include "shell/home_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "app_support.h"
#include "home_files.h"
#include "shell/app.h"
#include "shell/process.h"
#include "shell/settings.h"
#include "support.h"

using shell::App;
using shell::create_app;
using shell::environment_with;
using shell::HomeLock;
using shell::lock_home;
using shell::Progress;
using shell::save_settings;
using shell::Settings;
using shell::spawn;
using shell::Stage;

namespace {

class LockTest : public ::testing::Test {
 protected:
  LockTest() {
    make_sa(sa);
    EXPECT_TRUE(save_settings(Settings{sa}));
  }
  fs::path launcher_home() { return tmp / "home/Library/Application Support/VelmorDrovask"; }

  TempDir tmp;
  ScopedEnv env{"HOME", (tmp / "home").string()};
  fs::path sa = tmp / "sa";
  Calls first_calls, second_calls;
};

const Stage kRefused{Stage::Failed{"Лаунчер уже запущен."}};

}  // namespace

TEST_F(LockTest, ASecondLauncherStartsNothingUntilTheFirstHasGone) {
  std::optional<App> first = create_app(recording_hooks(first_calls));
  EXPECT_EQ(as<Stage::Working>(first->stage).text, "Начинаю…");
  wait_for_jobs(first_calls, 1);

  std::string settings_before = slurp(launcher_home() / "settings.json");
  App second = create_app(recording_hooks(second_calls));
  EXPECT_EQ(second.stage, kRefused);
  EXPECT_FALSE(second.sa);
  EXPECT_FALSE(second.receiver);
  // Both buttons try the lock again and do nothing else while the first launcher holds it.
  second_calls.folder = sa;
  second.retry();
  second.choose_other();
  EXPECT_EQ(second.stage, kRefused);
  EXPECT_EQ(second_calls.picks, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second_calls.jobs, 0);
  EXPECT_EQ(slurp(launcher_home() / "settings.json"), settings_before);

  first.reset();  // the first window closes
  second.retry();
  EXPECT_EQ(as<Stage::Working>(second.stage).text, "Начинаю…");
  wait_for_jobs(second_calls, 1);
  EXPECT_EQ(second_calls.job_folders[0], sa);  // read from settings.json once the lock was taken
}

// A cancelled dialog changes nothing on screen; the lock taken for it stays with this launcher,
// so a third one is refused and the next press here needs no second claim.
TEST_F(LockTest, AnotherFolderOnceTheLockIsFreeOpensTheFolderChoice) {
  std::optional<App> first = create_app(recording_hooks(first_calls));
  wait_for_jobs(first_calls, 1);
  App second = create_app(recording_hooks(second_calls));
  ASSERT_EQ(second.stage, kRefused);
  first.reset();
  second.choose_other();  // the dialog is cancelled
  EXPECT_EQ(second_calls.picks, 1);
  EXPECT_EQ(second.stage, kRefused);
  EXPECT_EQ(second.lock.state, HomeLock::State::Held);
  Calls third_calls;
  EXPECT_EQ(create_app(recording_hooks(third_calls)).stage, kRefused);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(second_calls.jobs, 0);
  second_calls.folder = sa;
  second.choose_other();
  EXPECT_EQ(second_calls.picks, 2);
  EXPECT_EQ(as<Stage::Working>(second.stage).text, "Начинаю…");
  wait_for_jobs(second_calls, 1);
}

namespace {

// What may stand at the lock path instead of a lock file, each made where nothing stands.
struct BrokenLock {
  const char* name;
  std::function<void(const fs::path& lock, const fs::path& elsewhere)> make;
};
const BrokenLock kBrokenLocks[] = {
    {"a folder",
     [](const fs::path& lock, const fs::path&) {
       fs::create_directory(lock);
       spit(lock / "inside", "x");
     }},
    {"a dangling link", [](const fs::path& lock,
                           const fs::path& elsewhere) { fs::create_symlink(elsewhere / "nowhere", lock); }},
    {"a link to a file",
     [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere / "file", lock); }},
    {"a FIFO", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
};

}  // namespace

// Whatever stands at the lock path is replaced by a lock file: the first launcher holds it and a
// second is refused. What a link names is neither made nor locked.
TEST_F(LockTest, ALockPathThatIsNoRegularFileIsReplaced) {
  fs::path lock = launcher_home() / kLockFile, elsewhere = tmp / "elsewhere";
  for (const auto& broken : kBrokenLocks) {
    fs::remove_all(elsewhere);
    tmp.write(elsewhere / "file", "someone's file");
    broken.make(lock, elsewhere);
    Calls first_calls, second_calls;
    {
      App first = create_app(recording_hooks(first_calls));
      EXPECT_EQ(first.lock.state, HomeLock::State::Held) << broken.name;
      EXPECT_EQ(as<Stage::Working>(first.stage).text, "Начинаю…") << broken.name;
      App second = create_app(recording_hooks(second_calls));
      EXPECT_EQ(second.lock.state, HomeLock::State::Busy) << broken.name;
      EXPECT_EQ(second.stage, kRefused) << broken.name;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock))) << broken.name;
      EXPECT_FALSE(fs::exists(elsewhere / "nowhere")) << broken.name;
      EXPECT_EQ(slurp(elsewhere / "file"), "someone's file") << broken.name;
      EXPECT_EQ(lock_home().state, HomeLock::State::Busy) << broken.name;
      wait_for_jobs(first_calls, 1);
    }
    fs::remove(lock);
  }
}

// Launchers started at the same moment on a broken lock path: each clears it or finds it cleared,
// and exactly one of them holds the lock. Each launcher is a process of its own.
TEST_F(LockTest, LaunchersStartingAtOnceOnABrokenLockPathHoldItOnce) {
  constexpr int kLaunchers = 4, kRounds = 8;
  fs::path lock = launcher_home() / kLockFile, elsewhere = tmp / "elsewhere";
  std::string holders = in_child([&] {
    std::string out;
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& broken : kBrokenLocks) {
        fs::remove_all(lock);
        fs::remove_all(elsewhere);
        tmp.write(elsewhere / "file", "someone's file");
        broken.make(lock, elsewhere);
        int go[2], states[2], release[2];
        if (pipe(go) != 0 || pipe(states) != 0 || pipe(release) != 0) return std::string("no pipe");
        std::vector<pid_t> launchers;
        for (int i = 0; i < kLaunchers; ++i) {
          pid_t pid = fork();
          if (pid == 0) {
            close(go[1]);
            close(release[1]);
            char byte;
            if (read(go[0], &byte, 1) != 0) _exit(1);  // all start when the pipe closes
            HomeLock held = lock_home();
            char state = held.state == HomeLock::State::Held   ? 'h'
                         : held.state == HomeLock::State::Busy ? 'b'
                                                               : 'u';
            if (write(states[1], &state, 1) != 1) _exit(1);
            if (read(release[0], &byte, 1) != 0) _exit(1);  // the lock kept until all have tried
            _exit(0);
          }
          launchers.push_back(pid);
        }
        close(go[0]);
        close(go[1]);
        close(states[1]);
        close(release[0]);
        std::string seen;
        char state;
        while (seen.size() < kLaunchers && read(states[0], &state, 1) == 1) seen += state;
        close(states[0]);
        close(release[1]);
        for (pid_t pid : launchers) waitpid(pid, nullptr, 0);
        std::sort(seen.begin(), seen.end());
        if (seen != std::string(kLaunchers - 1, 'b') + "h")
          out += std::string(broken.name) + ": " + seen + "\n";
      }
    }
    return out;
  });
  EXPECT_EQ(holders, "");
}

TEST_F(LockTest, AKilledLaunchersLockIsFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    HomeLock held = lock_home();
    char state = held.state == HomeLock::State::Held ? 'h' : 'x';
    if (write(ready[1], &state, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  close(ready[0]);
  ASSERT_EQ(state, 'h');
  App second = create_app(recording_hooks(second_calls));
  EXPECT_EQ(second.stage, kRefused);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  second.retry();
  EXPECT_EQ(as<Stage::Working>(second.stage).text, "Начинаю…");
  wait_for_jobs(second_calls, 1);
}

TEST_F(LockTest, NeitherTheGameNorTheRelaunchedLauncherIsKeptOut) {
  // A program started by the launcher (the game) does not inherit the lock: it still runs when
  // the launcher has gone and another one starts.
  fs::path started = tmp / "started";
  fs::path program =
      tmp.write("game.sh", "#!/bin/sh\necho $$ > '" + started.string() + ".tmp'\nmv '" + started.string() +
                               ".tmp' '" + started.string() + "'\nexec sleep 30\n");
  fs::permissions(program, fs::perms::owner_all);
  std::optional<App> app = create_app(recording_hooks(first_calls));
  ASSERT_EQ(app->lock.state, HomeLock::State::Held);
  wait_for_jobs(first_calls, 1);
  ASSERT_TRUE(spawn(program, {}, environment_with({})));
  for (int i = 0; i < 500 && !fs::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(started));
  pid_t game = std::stoi(slurp(started));
  app.reset();
  EXPECT_EQ(lock_home().state, HomeLock::State::Held);
  kill(game, SIGKILL);
  waitpid(game, nullptr, 0);

  // At a relaunch the lock is free by the time the new launcher starts.
  app = create_app(recording_hooks(second_calls));
  std::optional<HomeLock::State> seen;
  app->hooks.relaunch = [&](const fs::path&) { seen = lock_home().state; };
  wait_for_jobs(second_calls, 1);
  second_calls.senders[0].send({Progress::Relaunch{"/somewhere/VelmorDrovask"}});
  app->drain();
  EXPECT_EQ(seen, HomeLock::State::Held);
}

TEST_F(LockTest, AHomeWhereNoLockCanBeMadeDoesNotShutThePlayerOut) {
  // A launcher home that cannot be written, with the folder remembered before: no lock file can
  // be created, and the launcher works without one.
  fs::permissions(launcher_home(), fs::perms::owner_read | fs::perms::owner_exec);
  std::string seen = as_ordinary_user(tmp.path(), [&] {
    App app = create_app(recording_hooks(first_calls));
    std::string out = app.lock.state == HomeLock::State::Unavailable ? "unlocked" : "locked";
    if (auto* working = std::get_if<Stage::Working>(&app.stage.value)) out += " " + working->text;
    return out;
  });
  EXPECT_EQ(seen, "unlocked Начинаю…");
  EXPECT_FALSE(fs::exists(launcher_home() / "launcher.lock"));
}
