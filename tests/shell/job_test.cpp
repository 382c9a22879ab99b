// A job as a whole: the steps of one with nothing to do, the failures that end it before any
// download, what a start after one that verified everything reads, and the guard that makes every
// way out of a job one message.
#include "shell/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "job_fixture.h"
#include "update/digest.h"
#include "update/verified.h"

using shell::make_channel;
using shell::Progress;
using shell::run_guarded;
using shell::run_job;
using update::digest_text;
using update::sha256_of;
using update::VerifiedFiles;

TEST_F(JobTest, NothingStaleGivesTwoStatusesAndReady) {
  publish({});
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing, kChecking, kReady}));
  EXPECT_TRUE(fs::exists(data() / "models/gta3.img"));
}

TEST_F(JobTest, ManifestFailuresKeepTheirOwnWords) {
  auto got = run();  // nothing published
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].kind, "Failed");
  EXPECT_TRUE(got[2].text.starts_with("manifest.json: ")) << got[2].text;
  fs::remove(sa / "data/gta.dat");
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing,
                                      {"Failed", "в этой папке нет data/gta.dat: это не San Andreas", 0}}));
}

TEST_F(JobTest, NoHomeGivesFailedAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home folder";
  auto [tx, child_rx] = make_channel<Progress>();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // A user the database does not know, and no HOME.
    if (setgid(54321) != 0 || setuid(54321) != 0) _exit(3);
    unsetenv("HOME");
    run_job(settings, sa, std::move(tx));
    auto messages = drain(child_rx);
    std::string line;
    for (const auto& m : messages) line += m.kind + ":" + m.text + "\n";
    if (write(pipe_fds[1], line.data(), line.size()) < 0) _exit(4);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "Failed:no folder for the game's data\n");
}

// A start after one that verified everything reads no file of the game directory: as an
// ordinary user it finishes although it could read none of them. The tick passes here in real
// time, the one test that waits for it: nothing but the launcher's own clock and the file
// system's times decide that the record is trusted (the stale tests set the moments instead).
TEST_F(JobTest, SecondStartReadsNoGameFile) {
  SKIP_IF_CHILDREN_CANNOT_START_THREADS();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files their owner cannot read";
  std::string launcher = "#!/bin/sh\necho launcher\n";
  settings.executable = tmp.write("bin/VelmorDrovask", launcher);
  publish({{"a.dat", "a"}, {"models/b.img", std::string(3 << 20, 'b')}, {kLauncher, launcher}});
  ASSERT_EQ(run().back(), kReady);
  ASSERT_EQ(downloads.size(), 3u);

  give_to_ordinary_user(tmp.path());
  for (const std::string& name : {std::string("a.dat"), std::string("models/b.img"), kLauncher})
    fs::permissions(game() / name, fs::perms::none);
  // These changes moved every status-change time: the next start reads every file again, and
  // only a stamp taken more than a tick after them is trusted.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing, kChecking, kReady}));

  EXPECT_EQ(run_as_ordinary_user(),
            "Status:Подготавливаю файлы игры…\nStatus:Проверяю обновления…\nReady:\n");
  EXPECT_TRUE(downloads.empty());

  // Not one of them could have been read by that user.
  EXPECT_EQ(as_ordinary_user([&] {
              std::string out;
              for (const std::string& name : {std::string("a.dat"), std::string("models/b.img"), kLauncher})
                out += sha256_of(game() / name) ? "read;" : "unreadable;";
              return out;
            }),
            "unreadable;unreadable;unreadable;");
}

// The record is written when a download fails too, with every digest found before it.
TEST_F(JobTest, AFailedDownloadKeepsTheDigestsFoundBeforeIt) {
  publish({{"1.dat", "one"}, {"2.dat", "two"}, {"3.dat", "three"}});
  packed["2.dat"] = zstd("TWO");  // of the signed size, but not the signed content
  tmp.write(game() / "1.dat", "one");
  tmp.write(game() / "3.dat", "three");
  ASSERT_EQ(run().back(), (Seen{"Failed", "2.dat: the file came damaged", 0}));
  auto record = VerifiedFiles::read(home() / kVerifiedFile);
  std::map<std::string, std::string> digests;
  for (const auto& [name, known] : record.files()) digests[name] = digest_text(known.digest);
  EXPECT_EQ(digests, (std::map<std::string, std::string>{{"1.dat", sha256_hex("one")},
                                                         {"3.dat", sha256_hex("three")}}));
}

TEST(RunGuarded, EveryWayOutOfAJobIsOneFailedMessage) {
  struct {
    const char* name;
    std::function<Result<>()> job;
    std::vector<Seen> sent;
  } cases[] = {
      {"success", [] { return Result<>(); }, {}},
      {"an error",
       [] { return Result<>(fail(Error("cause").context("step"))); },
       {{"Failed", "step: cause", 0}}},
      {"out of memory", []() -> Result<> { throw std::bad_alloc(); }, {{"Failed", "out of memory", 0}}},
      {"another exception",
       []() -> Result<> { throw std::runtime_error("broken"); },
       {{"Failed", "broken", 0}}},
      {"not an exception", []() -> Result<> { throw 42; }, {{"Failed", "an unknown error", 0}}},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = make_channel<Progress>();
    run_guarded(tx, c.job);
    EXPECT_EQ(drain(rx), c.sent) << c.name;
  }
}
