#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iomanip>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "handles.h"
#include "support.h"
#include "user_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// A line is "2026-12-16T15:18:26.123+03:00 text": its timestamp, a space and the text.
const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d))");
constexpr size_t kStampLength = 29;

struct Line {
  std::string stamp, offset, text;
};

// The parts of a line, or none when it is not one. The text is not matched by a regular
// expression: libstdc++'s recursion would overflow the stack on a long line.
std::optional<Line> parse(const std::string& line) {
  std::smatch m;
  std::string stamp = line.substr(0, kStampLength);
  if (line.size() <= kStampLength || line[kStampLength] != ' ' || !std::regex_match(stamp, m, kStamp))
    return std::nullopt;
  return Line{stamp, m[1].str(), line.substr(kStampLength + 1)};
}

// The lines of a log file, without their line feeds. A last piece with no line feed is a line
// too, so that a cut line shows.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text of each line, after its timestamp; a line that is not a whole line is kept as it is,
// marked, so that a comparison shows it.
std::vector<std::string> texts_of(const fs::path& file) {
  std::vector<std::string> texts;
  for (const auto& line : lines_of(file)) {
    auto parsed = parse(line);
    texts.push_back(parsed ? parsed->text : "NOT A LINE: " + line);
  }
  return texts;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::set<std::string> all_names() {
  std::set<std::string> names;
  for (int run = 0; run < kLogRuns; ++run) names.insert(log_file_name(run));
  return names;
}

class LogTest : public ::testing::Test {
 protected:
  ~LogTest() override { close_log(); }

  LogOpened open(std::vector<std::string> first = {}) { return open_log(dir, first); }
  fs::path file(int run = 0) const { return dir / log_file_name(run); }

  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  fs::path dir = tmp / "home/Library/Logs/VelmorDrovask";
};

TEST_F(LogTest, LivesBelowTheUsersHome) { EXPECT_EQ(log_dir(), tmp / "home/Library/Logs/VelmorDrovask"); }

TEST_F(LogTest, RotationKeepsFiveRunsNewestFirst) {
  for (int run = 1; run <= 7; ++run) {
    EXPECT_EQ(open({"run " + std::to_string(run)}), LogOpened::Fresh) << run;
    log_line("work of run " + std::to_string(run));
    close_log();
  }
  EXPECT_EQ(names_in(dir), all_names());
  for (int back = 0; back < kLogRuns; ++back) {
    std::string run = std::to_string(7 - back);
    EXPECT_EQ(texts_of(file(back)), (std::vector<std::string>{"run " + run, "work of run " + run})) << back;
  }
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a player's paths are in it";
}

TEST_F(LogTest, EachCallIsOneLineWithALocalTimestamp) {
  const struct {
    const char* tz;
    const char* offset;
  } zones[] = {{"UTC0", "+00:00"}, {"MSK-3", "+03:00"}, {"NST+3:30", "-03:30"}, {"IST-5:30", "+05:30"}};
  const struct {
    std::string text, written;
  } texts[] = {
      {"plain", "plain"},
      {"two\nlines", "two\\nlines"},
      {"crlf\r\n", "crlf\\r\\n"},
      {"tab\tstop", "tab\\tstop"},
      {"back\\slash", "back\\\\slash"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"Папка GTA San Andreas", "Папка GTA San Andreas"},
      {std::string(kLogTextLimit + 100, 'x'), std::string(kLogTextLimit, 'x') + " … (100 more bytes)"},
      // Cut before a character that does not fit whole.
      {std::string(kLogTextLimit - 1, 'x') + "жж", std::string(kLogTextLimit - 1, 'x') + " … (4 more bytes)"},
  };
  for (const auto& zone : zones) {
    ScopedEnv tz("TZ", zone.tz);
    auto before = std::chrono::system_clock::now();
    ASSERT_EQ(open(), LogOpened::Fresh);
    for (const auto& t : texts) log_line(t.text);
    close_log();
    auto lines = lines_of(file());
    ASSERT_EQ(lines.size(), std::size(texts)) << zone.tz;
    for (size_t i = 0; i < lines.size(); ++i) {
      auto line = parse(lines[i]);
      ASSERT_TRUE(line) << lines[i];
      EXPECT_EQ(line->offset, zone.offset) << zone.tz;
      EXPECT_EQ(line->text, texts[i].written) << texts[i].text;
      // The stamp is the wall clock's, as the zone gives it.
      std::tm tm{};
      std::istringstream(line->stamp) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
      int sign = zone.offset[0] == '-' ? -1 : 1;
      long offset =
          sign * (std::stol(std::string(zone.offset + 1, 2)) * 3600 + std::stol(zone.offset + 4) * 60);
      auto at = std::chrono::system_clock::from_time_t(timegm(&tm) - offset);
      EXPECT_LE(std::chrono::abs(at - before), std::chrono::seconds(5)) << lines[i];
    }
  }
}

TEST_F(LogTest, TheUsersHomeIsWrittenAsTilde) {
  std::string home = (tmp / "home").string();
  std::optional<fs::path> database = database_home();
  fs::create_directories(home);
  fs::create_symlink(home, tmp / "linked home");
  const std::string linked = (tmp / "linked home").string(), resolved = fs::canonical(home).string();
  const struct {
    std::optional<std::string> env;
    std::string text, written;
  } cases[] = {
      {home, home + "/Library/Application Support/VelmorDrovask/game/x: No such file or directory",
       "~/Library/Application Support/VelmorDrovask/game/x: No such file or directory"},
      {home, "'" + home + "' and " + home + ": twice", "'~' and ~: twice"},
      {home, home, "~"},
      {home + "/", home + "/data", "~/data"},
      // Not the home, only a name that begins like it.
      {home, home + "2/x " + home + ".old " + home + "-b", home + "2/x " + home + ".old " + home + "-b"},
      // Nor inside another path.
      {home, "/mnt" + home + "/x", "/mnt" + home + "/x"},
      // A home reached through a link, in the form the system resolves paths to.
      {linked, resolved + "/x and " + linked + "/y", "~/x and ~/y"},
      // The user database's home is the user's too, whatever HOME says.
      {home, database ? database->string() + "/x" : "", database ? "~/x" : ""},
      {"", database ? database->string() + "/x" : "", database ? "~/x" : ""},
      {std::nullopt, database ? database->string() + "/x" : "", database ? "~/x" : ""},
      // The root is no home to hide.
      {"/", "/usr/bin: fine", "/usr/bin: fine"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("HOME", c.env);
    ASSERT_EQ(open(), LogOpened::Fresh);
    log_line(c.text);
    close_log();
    EXPECT_EQ(texts_of(file()), std::vector<std::string>{c.written})
        << c.env.value_or("(unset)") << ": " << c.text;
  }
}

TEST_F(LogTest, AFileStopsAtItsLimitWithOneLastLine) {
  ASSERT_EQ(open({"first"}), LogOpened::Fresh);
  const std::string text(4000, 'x');
  size_t lines = kLogLimit / text.size() + 10;
  for (size_t i = 0; i < lines; ++i) log_line(text);
  auto size = fs::file_size(file());
  log_line("after the end");
  EXPECT_EQ(fs::file_size(file()), size) << "nothing after the last line";
  // The room for the run's end lines stays free.
  EXPECT_LE(size, kLogLimit - kLogEndRoom + 256);
  EXPECT_GT(size, kLogLimit - kLogEndRoom - 2 * text.size());
  auto texts = texts_of(file());
  ASSERT_GT(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "first");
  EXPECT_EQ(texts.back(), "the rest of this run's log is dropped: the file has reached 5 MiB");
  for (size_t i = 1; i + 1 < texts.size(); ++i) ASSERT_EQ(texts[i], text) << "line " << i;
  close_log();

  // A later run starts a file of its own.
  ASSERT_EQ(open({"next"}), LogOpened::Fresh);
  EXPECT_EQ(texts_of(file()), std::vector<std::string>{"next"});
  EXPECT_EQ(fs::file_size(file(1)), size);
}

// A run that logged a line for each of many thousand files still tells how it ended: the lines
// that end it take the room kept for them, up to the file's limit, and never more.
TEST_F(LogTest, TheRunsEndIsWrittenAfterTheRestWasDropped) {
  ASSERT_EQ(open({"first"}), LogOpened::Fresh);
  const std::string text(4000, 'x');
  for (size_t i = 0; i < kLogLimit / text.size() + 10; ++i) log_line(text);
  log_end_line("the job ended: Ready, 100000 files in place, 100000 installed in this run, serial 7");
  log_line("an ordinary line after the drop");
  log_end_line("exit, status 0");
  auto texts = texts_of(file());
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
            (std::vector<std::string>{
                "the rest of this run's log is dropped: the file has reached 5 MiB",
                "the job ended: Ready, 100000 files in place, 100000 installed in this run, serial 7",
                "exit, status 0"}));

  // Lines that end the run, each as long as a line may be, fill the kept room and stop at the
  // limit, whole.
  const std::string failure(kLogTextLimit, 'f');
  for (size_t i = 0; i < kLogEndRoom / kLogTextLimit + 2; ++i) log_end_line(failure);
  EXPECT_GT(fs::file_size(file()), kLogLimit - kLogTextLimit - 64);
  for (size_t i = 0; i < kLogTextLimit / 32; ++i) log_end_line("exit, status 0");
  auto size = fs::file_size(file());
  EXPECT_LE(size, kLogLimit);
  EXPECT_GT(size, kLogLimit - 64);
  log_end_line("exit, status 0");
  EXPECT_EQ(fs::file_size(file()), size) << "nothing past the limit";
  for (const auto& t : texts_of(file())) ASSERT_FALSE(t.starts_with("NOT A LINE")) << t.substr(0, 80);
}

// What the caller sees of a log that cannot be written: nothing, and it goes on.
TEST_F(LogTest, ALogThatCannotBeWrittenIsSkippedAndTheCallerGoesOn) {
  const struct {
    const char* fault;
    fs::path log_dir;
    std::string standing;  // what stands in the way, below the temporary folder
    bool read_only;        // its folder
  } cases[] = {
      {"a file where the log's folder should be", tmp / "file", "file", false},
      {"a file where a parent folder should be", tmp / "parent/Logs/VelmorDrovask", "parent", false},
      {"a read-only folder, with the last run's log", tmp / "read-only", "read-only/launcher.log", true},
  };
  for (const auto& c : cases) {
    fs::path standing = tmp.write(c.standing, "in the way");
    give_to_ordinary_user(tmp.path());
    if (c.read_only) fs::permissions(standing.parent_path(), fs::perms(0555));
    std::string seen = as_ordinary_user([&] {
      auto opened = open_log(c.log_dir, std::vector<std::string>{"first"});
      log_line("a line");
      close_log();
      return std::to_string(opened == LogOpened::Skipped) + " went on";
    });
    EXPECT_EQ(seen, "1 went on") << c.fault;
    EXPECT_EQ(slurp(standing), "in the way") << c.fault;
    if (c.read_only) fs::permissions(standing.parent_path(), fs::perms(0755));
  }
}

// A disk that fills part way: the lines that fit stay whole, the rest is not written, and no
// call fails.
TEST_F(LogTest, AFullDiskSilencesTheLog) {
  std::string seen = in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{3000, 3000};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto opened = open_log(dir, std::vector<std::string>{"first"});
    for (int i = 0; i < 100; ++i) log_line("line " + std::to_string(i) + std::string(60, '.'));
    return std::to_string(opened == LogOpened::Fresh) + " went on";
  });
  EXPECT_EQ(seen, "1 went on");
  auto size = fs::file_size(file());
  EXPECT_LE(size, 3000u);
  auto texts = texts_of(file());
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "first");
  // The last write may have been cut by the limit; every other line came whole.
  for (size_t i = 1; i + 1 < texts.size(); ++i)
    EXPECT_EQ(texts[i], "line " + std::to_string(i - 1) + std::string(60, '.'));
}

// Anything at the log's names is moved along by a fresh run as a file would be, and is never
// opened, written or followed; no open blocks. Only a folder that cannot move keeps the log out.
TEST_F(LogTest, NothingAtTheLogsNamesIsOpenedOrFollowed) {
  enum class Kind { Fifo, LinkToFile, LinkToLockedFile, DanglingLink, Folder };
  const struct {
    const char* name;
    Kind kind;
    bool everywhere;  // at every name of the rotation, else at launcher.log alone
    bool logged;
  } cases[] = {
      {"a FIFO", Kind::Fifo, true, true},
      {"a link to someone's file", Kind::LinkToFile, true, true},
      // Held as a running launcher holds its log: still not ours to write through a link.
      {"a link to a file another process holds locked", Kind::LinkToLockedFile, false, true},
      {"a link that leads nowhere", Kind::DanglingLink, true, true},
      {"a folder with a file in it", Kind::Folder, false, true},
      {"a folder with a file in it at every name", Kind::Folder, true, false},
  };
  spit(tmp / "victim", "not yours");
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (int run = 0; run < (c.everywhere ? kLogRuns : 1); ++run) {
      fs::path at = file(run);
      switch (c.kind) {
        case Kind::Fifo:
          ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
          break;
        case Kind::LinkToFile:
        case Kind::LinkToLockedFile:
          fs::create_symlink(tmp / "victim", at);
          break;
        case Kind::DanglingLink:
          fs::create_symlink(tmp / "nowhere", at);
          break;
        case Kind::Folder:
          fs::create_directories(at);
          spit(at / "inside", "kept");
          break;
      }
    }
    auto type = fs::symlink_status(file()).type();
    Fd holder;
    if (c.kind == Kind::LinkToLockedFile) {
      holder = Fd(::open((tmp / "victim").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);
    }
    std::string seen = in_child(
        [&] {
          auto opened = open_log(dir, std::vector<std::string>{"first"});
          log_line("a line");
          return std::to_string(static_cast<int>(opened));
        },
        10);
    if (c.logged) {
      EXPECT_EQ(seen, std::to_string(static_cast<int>(LogOpened::Fresh))) << c.name;
      EXPECT_EQ(texts_of(file()), (std::vector<std::string>{"first", "a line"})) << c.name;
      EXPECT_EQ(fs::symlink_status(file(1)).type(), type) << c.name;
    } else {
      EXPECT_EQ(seen, std::to_string(static_cast<int>(LogOpened::Skipped))) << c.name;
      for (int run = 0; run < kLogRuns; ++run) EXPECT_EQ(slurp(file(run) / "inside"), "kept") << c.name;
    }
    EXPECT_EQ(slurp(tmp / "victim"), "not yours") << c.name;
    EXPECT_FALSE(fs::exists(tmp / "nowhere")) << c.name;
  }
}

TEST_F(LogTest, LinesFromManyThreadsArriveWhole) {
  ASSERT_EQ(open({"first"}), LogOpened::Fresh);
  constexpr int kThreads = 8, kLines = 500;
  const std::string payload(100, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        log_line("thread " + std::to_string(t) + " line " + std::to_string(i) + payload);
    });
  for (auto& thread : threads) thread.join();
  close_log();

  auto texts = texts_of(file());
  ASSERT_EQ(texts.size(), 1u + kThreads * kLines);
  EXPECT_EQ(texts.front(), "first");
  std::set<std::string> expected, seen(texts.begin() + 1, texts.end());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      expected.insert("thread " + std::to_string(t) + " line " + std::to_string(i) + payload);
  EXPECT_EQ(seen, expected);
}

// Two launchers are two processes: the one that another keeps out of the launcher home must not
// move the running one's log away. It writes its lines after the running one's instead.
TEST_F(LogTest, ARunningLaunchersLogIsAppendedToAndNotRotated) {
  ASSERT_EQ(open({"an earlier run"}), LogOpened::Fresh);
  close_log();
  pid_t first = fork_child([&] {
    (void)open_log(dir, std::vector<std::string>{"the first launcher"});
    log_line("the first works");
    for (;;) pause();
  });
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && texts_of(file()).size() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  EXPECT_EQ(open({"the second launcher"}), LogOpened::Appended);
  log_line("the second waits");
  close_log();
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"launcher.log", "launcher.1.log"}));
  EXPECT_EQ(texts_of(file(1)), std::vector<std::string>{"an earlier run"});
  EXPECT_EQ(texts_of(file()), (std::vector<std::string>{"the first launcher", "the first works",
                                                        "the second launcher", "the second waits"}));

  // Once the first has gone, however it went, the next launcher starts a file of its own.
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  EXPECT_EQ(open({"the third launcher"}), LogOpened::Fresh);
  close_log();
  EXPECT_EQ(texts_of(file()), std::vector<std::string>{"the third launcher"});
  EXPECT_EQ(texts_of(file(1)).front(), "the first launcher");
  EXPECT_EQ(texts_of(file(2)), std::vector<std::string>{"an earlier run"});
}

// A launcher stopped in the middle of its rotation, or any process holding the log's folder,
// holds no later start: after a short wait the log is skipped, and nothing is rotated from
// under the holder.
TEST_F(LogTest, AFolderHeldByAStuckProcessSkipsTheLogWithoutWaitingForIt) {
  ASSERT_EQ(open({"an earlier run"}), LogOpened::Fresh);
  close_log();
  Fd held(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(open({"a later run"}), LogOpened::Skipped);
  log_line("goes nowhere");
  close_log();
  EXPECT_EQ(names_in(dir), std::set<std::string>{"launcher.log"});
  EXPECT_EQ(texts_of(file()), std::vector<std::string>{"an earlier run"});
}

TEST_F(LogTest, KilledAtRandomPointsThenOneCleanRun) {
  constexpr int kRuns = 24;
  std::random_device seed_source;
  unsigned seed = seed_source();
  std::mt19937 random(seed);
  for (int run = 0; run < kRuns; ++run) {
    pid_t pid = fork_child([&] {
      (void)open_log(dir, std::vector<std::string>{"run " + std::to_string(run)});
      for (int i = 0;; ++i) log_line("run " + std::to_string(run) + " line " + std::to_string(i));
    });
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  close_log();
  ASSERT_EQ(open({"clean"}), LogOpened::Fresh);
  log_line("clean end");
  close_log();

  SCOPED_TRACE("seed " + std::to_string(seed));
  auto names = names_in(dir);
  EXPECT_TRUE(std::includes(all_names().begin(), all_names().end(), names.begin(), names.end()))
      << "only the log's own names";
  EXPECT_EQ(texts_of(file()), (std::vector<std::string>{"clean", "clean end"}));
  // The killed runs, newest first; each file's lines are its own run's, whole and in order. A
  // kill in the middle of the rotation may have left a name out.
  int newer = kRuns;
  for (int back = 1; back < kLogRuns; ++back) {
    if (!names.contains(log_file_name(back))) continue;
    auto texts = texts_of(file(back));
    if (texts.empty()) continue;  // killed between the file's making and its first line
    std::smatch m;
    ASSERT_TRUE(std::regex_match(texts.front(), m, std::regex(R"(run (\d+))"))) << texts.front();
    int run = std::stoi(m[1]);
    EXPECT_LT(run, newer) << log_file_name(back);
    newer = run;
    for (size_t i = 1; i < texts.size(); ++i) {
      std::string expected = "run " + std::to_string(run) + " line " + std::to_string(i - 1);
      // Only the line a kill fell into may be short.
      if (i + 1 == texts.size() && texts[i] != expected) continue;
      EXPECT_EQ(texts[i], expected) << log_file_name(back);
    }
  }
}

}  // namespace
