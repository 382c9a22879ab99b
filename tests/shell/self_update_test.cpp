/*
 * Checks how `replace_executable` puts a candidate in the place of an existing launcher. A copy
 * that fails must change nothing, and a successful one must leave the previous launcher beside it
 * as `.old`. One test watches the path from a second thread during hundreds of replacements;
 * another runs as an ordinary user in a child process, where the kernel refuses the hard link.
 */
#include "shell/self_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "files.h"
#include "support.h"

using shell::replace_executable;

TEST(ReplaceExecutable, AFailingCopyLeavesTheExecutableInPlace) {
  TempDir tmp;
  fs::path exe = tmp.write("VelmorDrovask", "running");
  fs::create_directory(tmp / "candidate");  // a folder cannot be copied as a file
  auto r = replace_executable(tmp / "candidate", exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot replace " + exe.string() + ": " + std::generic_category().message(EISDIR));
  EXPECT_EQ(slurp(exe), "running");
  // Also shows that the failed attempt left no temporary file behind.
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"VelmorDrovask", "candidate"}));
}

TEST(ReplaceExecutable, ThePathAlwaysHoldsAWholeLauncher) {
  TempDir tmp;
  // Different letters and lengths, so a partly written or mixed file equals neither.
  const std::string a(10000, 'a'), b(15000, 'b');
  fs::path exe = tmp.write("bin/VelmorDrovask", a);
  fs::path candidates[] = {tmp.write("b", b), tmp.write("a", a)};
  std::atomic<bool> done = false;
  // `looks` also tells the main thread that the watcher is running before the first replacement.
  std::atomic<int> looks = 0, absent = 0, torn = 0;
  // Another launcher starting, or the relaunch itself, may open the path at any moment.
  std::thread watcher([&] {
    while (!done) {
      ++looks;
      // Opening first tells a missing path from a torn file, and reading through the descriptor
      // stays with the file opened even if the path is replaced meanwhile.
      Fd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) {
        ++absent;
        continue;
      }
      auto content = read_regular_file("/proc/self/fd/" + std::to_string(fd.get()), 1 << 20);
      if (!content || (*content != a && *content != b)) ++torn;
    }
  });
  while (looks == 0) std::this_thread::yield();
  // Even rounds install `b`, odd ones `a`. Round 399 is the last, so `a` ends at the path and `b`
  // in `.old`.
  for (int i = 0; i < 400; ++i) {
    auto replaced = replace_executable(candidates[i % 2], exe);
    ASSERT_TRUE(replaced && *replaced) << i << ": " << (replaced ? "skipped" : replaced.error().text());
  }
  done = true;
  watcher.join();
  EXPECT_GT(looks, 1);
  EXPECT_EQ(absent, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(slurp(exe), a);
  EXPECT_EQ(slurp(tmp / "bin/VelmorDrovask.old"), b);
  EXPECT_EQ(names_in(tmp / "bin"), (std::set<std::string>{"VelmorDrovask", "VelmorDrovask.old"}));
}

TEST(ReplaceExecutable, WhereNoHardLinkCanBeMadeTheOldOneMovesAsideFirst) {
  // The kernel refuses a hard link to another user's file that one may not write to
  // (fs.protected_hardlinks): an ordinary user's own folder with root's launcher in it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another user in the folder";
  if (slurp("/proc/sys/fs/protected_hardlinks") != "1\n") GTEST_SKIP() << "hard links are not protected here";
  TempDir tmp;
  fs::path exe = tmp.write("bin/VelmorDrovask", "running");
  // Others may read but not write, which is what makes the kernel refuse them a link.
  fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::path candidate = tmp.write("VelmorDrovask.new", "fresh");
  // The folder changes hands so that the user may rename in it; the launcher inside stays root's.
  ASSERT_EQ(chown((tmp / "bin").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  // The temporary directory is made for its owner alone; without this the child could not reach
  // anything below it.
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  std::string seen = in_child([&] {
    become_ordinary_user();
    // Proves the refusal first; if a link could be made, the text returned would fail the test.
    if (::link(exe.c_str(), (tmp / "bin/probe").c_str()) == 0) return std::string("a link was made");
    auto replaced = replace_executable(candidate, exe);
    return replaced ? std::string(*replaced ? "replaced" : "skipped") : replaced.error().text();
  });
  EXPECT_EQ(seen, "replaced");
  EXPECT_EQ(slurp(exe), "fresh");
  EXPECT_EQ(slurp(tmp / "bin/VelmorDrovask.old"), "running");
  EXPECT_EQ(names_in(tmp / "bin"), (std::set<std::string>{"VelmorDrovask", "VelmorDrovask.old"}));
}
