// The launcher replacing itself at the end of a job: when a newer launcher file is in place,
// when it cannot, and what it reads to decide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <system_error>

#include "job_fixture.h"
#include "log.h"

TEST_F(JobTest, SelfUpdate) {
  std::string running = "#!/bin/sh\necho running\n", fresh = "#!/bin/sh\necho fresh\n";
  fs::path bin = tmp / "bin";
  struct {
    const char* name;
    const char* exe;
    const char* old;
    bool listed;
    std::string candidate;
    bool replaced;
  } cases[] = {
      {"equal digests", "VelmorDrovask", "VelmorDrovask.old", true, running, false},
      {"differs, no extension", "VelmorDrovask", "VelmorDrovask.old", true, fresh, true},
      {"differs, an extension", "launcher.bin", "launcher.old", true, fresh, true},
      {"differs but unlisted", "VelmorDrovask", "VelmorDrovask.old", false, fresh, false},
      {"same size, one byte differs", "VelmorDrovask", "VelmorDrovask.old", true, "#!/bin/sh\necho Running\n",
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin);
    fs::remove_all(game());
    fs::path exe = tmp.write(fs::path("bin") / c.exe, running);
    spit(bin / c.old, "an earlier old launcher");
    settings.executable = exe;
    if (c.listed) {
      publish({{kLauncher, c.candidate}});
    } else {
      publish({});
      tmp.write(game() / kLauncher, c.candidate);
    }
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    if (c.replaced) {
      EXPECT_EQ(got.back(), (Seen{"Relaunch", exe.string(), 0})) << c.name;
      EXPECT_EQ(slurp(exe), c.candidate) << c.name;
      EXPECT_EQ(slurp(bin / c.old), running) << c.name;
      EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << c.name;
      EXPECT_TRUE(fs::exists(game() / kLauncher)) << c.name;  // the candidate stays
    } else {
      EXPECT_EQ(got.back(), kReady) << c.name;
      EXPECT_EQ(slurp(exe), running) << c.name;
      EXPECT_EQ(slurp(bin / c.old), "an earlier old launcher") << c.name;
    }
    EXPECT_EQ(names_in(bin), (std::set<std::string>{c.exe, c.old})) << c.name;  // no fresh name left
    for (const auto& m : got) EXPECT_NE(m.kind, c.replaced ? "Ready" : "Relaunch") << c.name;
  }
}

// A launcher that cannot replace itself runs on, tells the player why under the button and
// says so in the log; with no newer launcher there is nothing to tell.
TEST_F(JobTest, AnExecutableFolderThatCannotBeWrittenEndsReady) {
  std::string running = "#!/bin/sh\necho running\n", fresh = "#!/bin/sh\necho fresh\n";
  const std::string denied = std::generic_category().message(EACCES);
  struct {
    const char* name;
    fs::path exe;
    std::string candidate;
    std::string note;
  } cases[] = {
      {"a newer launcher", "bin/VelmorDrovask", fresh, "Лаунчер не обновлён: его папка только для чтения."},
      {"a newer launcher, translocated",
       "var/folders/zz/T/AppTranslocation/5C1E7A2B/d/VelmorDrovask.app/Contents/MacOS/VelmorDrovask", fresh,
       "Перенесите VelmorDrovask в «Программы», чтобы он обновлялся."},
      {"the same launcher", "bin/VelmorDrovask", running, ""},
  };
  for (const auto& c : cases) {
    fs::path exe = tmp.write(c.exe, running);
    fs::path folder = exe.parent_path();
    settings.executable = exe;
    publish({{kLauncher, c.candidate}});
    tmp.write(game() / kLauncher, c.candidate);  // in place already: the job downloads nothing
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    fs::remove_all(tmp / "log");
    std::string seen = as_ordinary_user(tmp.path(), [&] {
      open_log(tmp / "log", {});
      auto got = run();
      close_log();
      std::string out = got.empty() ? "nothing" : got.back().kind + " " + got.back().text;
      std::istringstream log(slurp(tmp / "log" / log_file_name(0)));
      for (std::string line; std::getline(log, line);)
        if (line.contains(" self-update skipped")) out += "\n" + line.substr(line.find(' ') + 1);
      return out;
    });
    std::string expected = "Ready " + c.note;
    if (!c.note.empty()) expected += "\nself-update skipped: " + folder.string() + ": " + denied;
    EXPECT_EQ(seen, expected) << c.name;
    EXPECT_EQ(slurp(exe), running) << c.name;
    EXPECT_EQ(names_in(folder), std::set<std::string>{"VelmorDrovask"}) << c.name;
    fs::permissions(folder, fs::perms::owner_all);
  }
}

// The running executable is read only when its size equals the launcher file's: here it cannot
// be read at all, and a launcher file of another size still replaces it.
TEST_F(JobTest, SelfUpdateReadsTheExecutableOnlyWhenTheSizesMatch) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a file its owner cannot read";
  fs::path exe = tmp / "bin/VelmorDrovask";
  settings.executable = exe;
  struct {
    std::string candidate;
    std::string last;
  } cases[] = {
      {"#!/bin/sh\necho a longer fresh one\n", "Relaunch:" + exe.string() + "\n"},
      // A digest that cannot be taken: the operating system's error alone.
      {"#!/bin/sh\necho Running\n", "Failed:" + std::generic_category().message(EACCES) + "\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(exe.parent_path());
    tmp.write(exe, "#!/bin/sh\necho running\n");
    publish({{kLauncher, c.candidate}});
    tmp.write(game() / kLauncher, c.candidate);
    give_to_ordinary_user(tmp.path());
    fs::permissions(exe, fs::perms::none);
    std::string got = run_as_ordinary_user();
    EXPECT_TRUE(got.ends_with(c.last)) << c.candidate << got;
    EXPECT_TRUE(downloads.empty());
  }
}
