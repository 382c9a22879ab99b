#include "main/job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "files.h"
#include "home_files.h"
#include "log.h"
#include "publish/compress.h"
#include "publish/keys.h"
#include "support.h"
#include "update/installed_serial.h"
#include "update/digest.h"
#include "update/verified.h"

using shell::JobSettings;
using shell::Progress;
using shell::ProgressReceiver;
using shell::make_channel;
using shell::run_guarded;
using shell::run_job;
using update::VerifiedFiles;
using update::digest_text;
using update::kParallel;
using update::kSerialLimit;
using update::sha256_of;

namespace {

struct Seen {
  std::string kind, text;
  float fraction = 0;
  std::string detail{};  // the line under the bar; not compared
  bool operator==(const Seen& o) const { return kind == o.kind && text == o.text && fraction == o.fraction; }
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << s.kind << "(" << s.text << ", " << s.fraction << ")";
}

Seen seen(const Progress& p) {
  return std::visit(
      [](const auto& m) -> Seen {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Progress::Status>) return {"Status", m.text, m.fraction, m.detail};
        if constexpr (std::is_same_v<T, Progress::Ready>) return {"Ready", m.note.value_or(""), 0};
        if constexpr (std::is_same_v<T, Progress::Relaunch>) return {"Relaunch", m.path.string(), 0};
        if constexpr (std::is_same_v<T, Progress::Failed>) return {"Failed", m.text, 0};
      },
      p.value);
}

std::vector<Seen> drain(ProgressReceiver& rx) {
  std::vector<Seen> out;
  for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) out.push_back(seen(*got.message));
  return out;
}

// The first message of each step: a download's further messages repeat its text.
std::vector<Seen> steps(const std::vector<Seen>& messages) {
  std::vector<Seen> out;
  for (const auto& m : messages)
    if (out.empty() || out.back().kind != m.kind || out.back().text != m.text) out.push_back(m);
  return out;
}

const Seen kPreparing{"Status", "Подготавливаю файлы игры…", 0};
const Seen kChecking{"Status", "Проверяю обновления…", 0};
const Seen kReady{"Ready", "", 0};
const std::string kLauncher(kLauncherFile);

// A launcher home below a HOME of its own, a San Andreas folder and a test server with the key
// that signs for it; each fixture below starts the server once its handlers are in place.
class JobFixture : public ::testing::Test {
 protected:
  JobFixture() {
    make_sa(sa);
    settings.keys = {signer.key()};
  }

  fs::path home() { return tmp / "home/Library/Application Support/VelmorDrovask"; }
  fs::path game() { return home() / kGameDir; }
  fs::path data() { return home() / kDataDir; }

  TempDir tmp;
  ScopedEnv env{"HOME", (tmp / "home").string()};
  fs::path sa = tmp / "sa";
  Signer signer;
  TestServer http;
  JobSettings settings;
};

class JobTest : public JobFixture {
 protected:
  JobTest() {
    // Downloads are served here so that the test can see, at each request, which message
    // the job had sent last.
    http.raw().Get(R"(/game/macos/files/(.*)\.zst)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     std::lock_guard lock(mutex);
                     auto before = drain(*rx);
                     messages.insert(messages.end(), before.begin(), before.end());
                     last_before_download[req.matches[1]] = messages.empty() ? Seen{} : messages.back();
                     downloads.push_back(req.matches[1]);
                     auto it = packed.find(req.matches[1]);
                     if (it == packed.end()) res.status = 404;
                     else res.set_content(it->second, "application/octet-stream");
                   });
    http.start();
    settings.download_url = http.url("/game");
  }

  void publish(const std::map<std::string, std::string>& files) {
    std::lock_guard lock(mutex);
    std::string manifest = manifest_json(files);
    http.put("/game/macos/manifest.json", manifest);
    http.put("/game/macos/manifest.sig", signer.sign(manifest));
    packed.clear();
    for (const auto& [name, content] : files) packed[name] = zstd(content);
  }

  // Runs one job on this thread, as the worker would, and returns every message it sent.
  std::vector<Seen> run() {
    auto [tx, new_rx] = make_channel<Progress>();
    {
      std::lock_guard lock(mutex);
      rx = std::make_unique<ProgressReceiver>(std::move(new_rx));
      messages.clear();
      downloads.clear();
    }
    run_job(settings, sa, std::move(tx));
    std::lock_guard lock(mutex);
    auto rest = drain(*rx);
    messages.insert(messages.end(), rest.begin(), rest.end());
    return messages;
  }

  // Runs one job in a child process as an ordinary user and returns its messages, one
  // "kind:text" line each. The downloads it asks for are seen here as with `run`.
  std::string run_as_ordinary_user() {
    {
      std::lock_guard lock(mutex);
      downloads.clear();
    }
    return as_ordinary_user([&] {
      auto [tx, child_rx] = make_channel<Progress>();
      run_job(settings, sa, std::move(tx));
      std::string lines;
      for (const auto& m : drain(child_rx)) lines += m.kind + ":" + m.text + "\n";
      return lines;
    });
  }

  std::mutex mutex;
  std::unique_ptr<ProgressReceiver> rx;
  std::vector<Seen> messages;
  std::vector<std::string> downloads;
  std::map<std::string, Seen> last_before_download;
  std::map<std::string, std::string> packed;
};

}  // namespace

TEST_F(JobTest, NothingStaleGivesTwoStatusesAndReady) {
  publish({});
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing, kChecking, kReady}));
  EXPECT_TRUE(fs::exists(data() / "models/gta3.img"));
}

TEST_F(JobTest, OneAtATimeTheLargestComeFirstWithTheShareOfBytesDone) {
  publish({{"b.dat", "b"}, {"a/x.dat", "ax"}, {"a-b", "ab"}, {"drovask-client", "client"}});
  settings.parallel = 1;
  auto got = steps(run());
  // 11 bytes in all: the client's 6 first, then the two of 2 in path order, then the last one.
  auto share = [](double done) { return static_cast<float>(done / 11); };
  std::vector<Seen> expected{kPreparing,
                             kChecking,
                             {"Status", "Скачиваю drovask-client", 0.0f},
                             {"Status", "Скачиваю a-b", share(6)},
                             {"Status", "Скачиваю a/x.dat", share(8)},
                             {"Status", "Скачиваю b.dat", share(10)},
                             kReady};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(downloads, (std::vector<std::string>{"drovask-client", "a-b", "a/x.dat", "b.dat"}));
  for (const auto& name : downloads) EXPECT_EQ(last_before_download[name].text, "Скачиваю " + name);
  EXPECT_EQ(slurp(game() / "a/x.dat"), "ax");
  // Everything in place: the next run downloads nothing.
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing, kChecking, kReady}));
}

TEST_F(JobTest, SideBySideEveryFileComesAndTheBarNeverGoesBack) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 20; ++i) files["models/m" + std::to_string(i) + ".dff"] = noise(1000 + 100 * i, i);
  publish(files);
  auto got = run();
  ASSERT_EQ(got.back(), kReady);
  std::set<std::string> asked(downloads.begin(), downloads.end());
  EXPECT_EQ(asked.size(), files.size());
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game() / name), content) << name;
  // The largest is named first; the bar only grows.
  auto named = steps(got);
  ASSERT_GT(named.size(), 3u);
  EXPECT_EQ(named[2].text, "Скачиваю models/m19.dff");
  float fraction = 0;
  for (const auto& m : got) {
    if (m.kind != "Status") continue;
    EXPECT_GE(m.fraction, fraction) << m;
    fraction = m.fraction;
  }
}

TEST_F(JobTest, FailedDownloadEndsTheJobAndTheRetryFetchesOnlyWhatIsMissing) {
  publish({{"1.dat", "one"}, {"2.dat", "two"}, {"3.dat", "three"}});
  packed["2.dat"] = zstd("TWO");  // of the signed size, but not the signed content
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Seen{"Failed", "2.dat: the file came damaged", 0}));
  // What came whole before the failure stays in place; nothing half-written does.
  std::set<std::string> missing;
  for (const char* name : {"1.dat", "2.dat", "3.dat"})
    if (!fs::exists(game() / name)) missing.insert(name);
  EXPECT_TRUE(missing.contains("2.dat"));
  EXPECT_EQ(temporaries(game()), std::vector<std::string>{});
  packed["2.dat"] = zstd("two");
  got = run();
  EXPECT_EQ(got.back(), kReady);
  EXPECT_EQ(std::set<std::string>(downloads.begin(), downloads.end()), missing);
}

// A job over the test server's own handler, which can misbehave on request.
class DownloadJobTest : public JobFixture {
 protected:
  DownloadJobTest() {
    http.start();
    settings.download_url = http.url("/game");
    settings.timing = kQuick;
  }

  std::vector<Seen> run() {
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, sa, std::move(tx));
    return drain(rx);
  }
};

// "1,5 из 3,0 МБ · 0,9 МБ/с" as three numbers.
std::optional<std::array<double, 3>> megabytes(const std::string& detail) {
  static const std::regex kLine(R"(^(\d+),(\d) из (\d+),(\d) МБ · (\d+),(\d) МБ/с$)");
  std::smatch m;
  if (!std::regex_match(detail, m, kLine)) return std::nullopt;
  auto number = [&](int i) { return std::stod(m[i].str() + "." + m[i + 1].str()); };
  return std::array<double, 3>{number(1), number(3), number(5)};
}

TEST_F(DownloadJobTest, ProgressNamesAFileInFlightAndNeverGoesBack) {
  std::map<std::string, std::string> files;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) files[name] = noise(512 << 10, name[0]);
  http.publish("/game/macos", files, signer);
  // a and b side by side at 1 MiB/s each, c after them: the one in flight longest is named.
  http.answer("/game/macos/files/a.bin.zst", {{.rate = 1 << 20}});
  http.answer("/game/macos/files/b.bin.zst", {{.rate = 2 << 20}});
  http.answer("/game/macos/files/c.bin.zst", {{.rate = 1 << 20}});
  settings.parallel = 2;
  auto started = std::chrono::steady_clock::now();
  auto got = run();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

  auto named = steps(got);
  ASSERT_EQ(named.size(), 5u);
  EXPECT_EQ(named[2].text, "Скачиваю a.bin");  // of three of a size, in path order
  EXPECT_EQ(named[3].text, "Скачиваю c.bin");  // b is gone before a, and c is not named until a is
  EXPECT_EQ(named[4], kReady);
  float fraction = 0;
  double done = 0;
  int further = 0;
  bool moving = false;
  for (const auto& m : got) {
    if (m.kind != "Status") continue;
    if (!m.text.starts_with("Скачиваю ")) {
      EXPECT_EQ(m.detail, "") << m;  // nothing downloads yet
      continue;
    }
    auto line = megabytes(m.detail);
    ASSERT_TRUE(line) << m.detail;
    EXPECT_EQ((*line)[1], 1.5) << m.detail;
    EXPECT_GE(m.fraction, fraction) << m;
    EXPECT_GE((*line)[0], done) << m.detail;
    EXPECT_LT(m.fraction, 1.0f) << m;
    // The bar is the share of the bytes done.
    EXPECT_NEAR(m.fraction, (*line)[0] / 1.5, 0.05) << m;
    if (m.fraction > fraction) ++further;
    fraction = m.fraction;
    done = (*line)[0];
    moving = moving || (*line)[2] > 0;
  }
  EXPECT_GE(further, 3);
  EXPECT_LE(further, static_cast<int>(seconds * 10) + 3);  // ten a second at most, and the names
  EXPECT_TRUE(moving) << "no speed was ever shown";
}

TEST_F(DownloadJobTest, TooLittleSpaceStopsBeforeAnyDownload) {
  // 3 MiB of files, their part files becoming them; the compressed bytes of those that may be
  // under way at once (both, or the largest alone when one goes at a time), as much as zstd
  // could need for them: a little more than their sizes.
  http.publish("/game/macos", {{"a", std::string(2 << 20, 'a')}, {"b", std::string(1 << 20, 'b')}}, signer);
  constexpr std::uint64_t kMiB = 1 << 20;
  struct {
    size_t parallel;
    std::uint64_t free;
    std::string last;
  } cases[] = {
      {kParallel, 3 * kMiB, "Недостаточно места на диске: нужно 7 МБ, свободно 3 МБ."},
      {kParallel, 6 * kMiB, "Недостаточно места на диске: нужно 7 МБ, свободно 6 МБ."},
      {kParallel, 7 * kMiB, ""},
      {1, 5 * kMiB, "Недостаточно места на диске: нужно 6 МБ, свободно 5 МБ."},
      {1, 6 * kMiB, ""},
  };
  for (const auto& c : cases) {
    settings.parallel = c.parallel;
    fs::remove_all(game());
    http.clear_requests();
    std::vector<fs::path> asked;
    settings.free_space = [&](const fs::path& p) -> Result<std::uint64_t> {
      asked.push_back(p);
      return c.free;
    };
    auto got = run();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(asked, std::vector<fs::path>{game()}) << c.free;
    if (c.last.empty()) {
      EXPECT_EQ(got.back(), kReady) << c.free;
      continue;
    }
    EXPECT_EQ(got.back(), (Seen{"Failed", c.last, 0})) << c.free;
    EXPECT_EQ(steps(got), (std::vector<Seen>{kPreparing, kChecking, got.back()})) << c.free;
    EXPECT_EQ(http.requests(),
              (std::vector<std::string>{"/game/macos/manifest.json", "/game/macos/manifest.sig"}))
        << c.free;
  }
}

// A first install replaces nothing: a 600 MiB file needs its own room and that of its
// compressed bytes while it comes, at most what zstd could need for it (1203 MiB in all), not
// its part file twice. The manifest's `packed` is read by nothing, a signed 10^18 included.
TEST_F(DownloadJobTest, TheRoomIsWhatAFirstInstallHoldsAtItsPeakAndPackedIsReadByNothing) {
  constexpr std::uint64_t kMiB = 1 << 20;
  auto publish = [&](std::uint64_t packed) {
    // No file is served: the job goes past the room check to the first request and stops there.
    nlohmann::json files = nlohmann::json::object();
    files["big.bin"] = {{"size", 600 * kMiB}, {"sha256", sha256_hex("big")}, {"packed", packed}};
    files["small.bin"] = {{"size", 1000}, {"sha256", sha256_hex("small")}, {"packed", 1000000000000000000u}};
    std::string manifest = nlohmann::json{{"files", files}}.dump();
    http.put("/game/macos/manifest.json", manifest);
    http.put("/game/macos/manifest.sig", signer.sign(manifest));
  };
  struct {
    std::uint64_t packed, free;
    std::string last;
  } cases[] = {
      {500 * kMiB, 1500 * kMiB, "files/big.bin.zst: The requested URL returned error: 404"},
      {1000000000000000000u, 1500 * kMiB, "files/big.bin.zst: The requested URL returned error: 404"},
      {1, 1202 * kMiB, "Недостаточно места на диске: нужно 1203 МБ, свободно 1202 МБ."},
      {1000000000000000000u, 1203 * kMiB, "files/big.bin.zst: The requested URL returned error: 404"},
  };
  settings.parallel = 1;
  for (const auto& c : cases) {
    publish(c.packed);
    http.clear_requests();
    settings.free_space = [&](const fs::path&) -> Result<std::uint64_t> { return c.free; };
    auto got = run();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), (Seen{"Failed", c.last, 0})) << c.packed << ", " << c.free;
    // The largest first, by size.
    auto requests = http.requests();
    if (requests.size() > 2) EXPECT_EQ(requests[2], "/game/macos/files/big.bin.zst") << c.packed;
  }
}

TEST_F(DownloadJobTest, AbsurdLengthsEndTheJobWithAnError) {
  http.publish("/game/macos", {{"x", "content"}}, signer);
  struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/game/macos/manifest.json", "manifest.json: longer than 64 MiB"},
      {"/game/macos/files/x.zst",
       "files/x.zst: longer than " + std::to_string(ZSTD_compressBound(7) + 1024) + " bytes"},
  };
  for (const auto& c : cases) {
    http.answer(c.path, {{.length = 100000000000}});
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.path;
    EXPECT_EQ(got.back(), (Seen{"Failed", c.error, 0})) << c.path;
    http.answer(c.path, {{}});
  }
}

TEST_F(DownloadJobTest, AListedNameEndingInPartIsNeverTakenForAPartFile) {
  for (int run_number = 1; run_number <= 3; ++run_number) {
    std::string x = "x, version " + std::to_string(run_number);
    http.publish("/game/macos", {{"x", x}, {"x.part", "a file of its own"}}, signer);
    auto got = run();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kReady) << run_number;
    EXPECT_EQ(slurp(game() / "x"), x) << run_number;
    EXPECT_EQ(slurp(game() / "x.part"), "a file of its own") << run_number;
  }
}

TEST_F(DownloadJobTest, ABrokenDownloadContinuesAtTheNextStart) {
  std::string content = noise(1 << 20, 1);
  http.publish("/game/macos", {{"big.bin", content}}, signer);
  const std::string path = "/game/macos/files/big.bin.zst";
  // Every try of this run breaks off early.
  http.answer(path, {{.cut_after = 100000}});
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, "Failed");
  EXPECT_EQ(http.sent(path), 300000u);
  http.clear_requests();
  http.answer(path, {{}});
  got = run();
  EXPECT_EQ(got.back(), kReady);
  auto log = http.log();
  ASSERT_EQ(log.back().path, path);
  EXPECT_EQ(log.back().range, "bytes=300000-");
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(content));
  // Nothing is kept once the file is in place.
  for (const auto& entry : fs::directory_iterator(home()))
    EXPECT_NE(entry.path().extension(), ".zst") << entry.path();
}

TEST_F(DownloadJobTest, KeptBytesOfFilesNoLongerWantedGo) {
  std::string content = noise(1 << 16, 3);
  http.publish("/game/macos", {{"x", content}}, signer);
  fs::create_directories(home());
  std::string gone = sha256_hex("published before, and replaced since");
  spit(home() / (gone + ".zst"), "\nsome bytes");
  spit(home() / "notes.zst", "not a digest: not ours");
  EXPECT_EQ(run().back(), kReady);
  EXPECT_FALSE(fs::exists(home() / (gone + ".zst")));
  EXPECT_TRUE(fs::exists(home() / "notes.zst"));
  EXPECT_EQ(slurp(game() / "x"), content);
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

// A start after one that verified everything reads no file of the game directory: as an
// ordinary user it finishes although it could read none of them.
TEST_F(JobTest, SecondStartReadsNoGameFile) {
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

namespace {

// Every file below `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  return out;
}

const std::vector<std::string> kManifestOnly{"/game/macos/manifest.json", "/game/macos/manifest.sig"};

}  // namespace

// A server that offers a client of its own, with a manifest the launcher's key does not vouch
// for: the job ends with the signature check's own words before any file is asked for. A
// signature that does not match is asked for again once, with the manifest, as the middle of a
// publish would have it.
TEST_F(DownloadJobTest, AManifestItsSignatureDoesNotVouchForFetchesNothing) {
  const std::map<std::string, std::string> genuine{{"x", "content"}}, forged{{"x", "altered"}};
  const std::string signed_manifest = manifest_json(genuine, 1), served = manifest_json(forged, 1);
  http.put("/game/macos/files/x.zst", zstd(forged.at("x")));
  Signer other;
  const std::string mismatch = "the manifest's signature does not match: Ed25519 verification failed";
  struct {
    const char* name;
    std::string signature;
    std::string failed;
    int asked;  // times the manifest and its signature were asked for
  } cases[] = {
      {"signed with another key", other.sign(served), mismatch, 2},
      {"changed after signing", signer.sign(signed_manifest), mismatch, 2},
      {"the signature cut short", signer.sign(served).substr(0, 63),
       "the manifest's signature: expected 64 bytes, got 63", 1},
  };
  for (const auto& c : cases) {
    http.put("/game/macos/manifest.json", served);
    http.put("/game/macos/manifest.sig", c.signature);
    http.clear_requests();
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), (Seen{"Failed", c.failed, 0})) << c.name;
    EXPECT_EQ(steps(got), (std::vector<Seen>{kPreparing, kChecking, got.back()})) << c.name;
    std::vector<std::string> asked;
    for (int i = 0; i < c.asked; ++i) asked.insert(asked.end(), kManifestOnly.begin(), kManifestOnly.end());
    EXPECT_EQ(http.requests(), asked) << c.name;
    EXPECT_FALSE(fs::exists(game() / "x")) << c.name;
  }
}

TEST_F(DownloadJobTest, SerialsNeverGoBackAndNothingIsFetchedForAnOlderRelease) {
  struct {
    const char* name;
    std::optional<std::uint64_t> serial;
    std::string content;
    std::string failed;  // empty: Ready
    std::optional<std::uint64_t> kept;
  } cases[] = {
      {"the first", 1, "one", "", 1},
      {"a higher one", 2, "two", "", 2},
      {"the same again", 2, "two", "", 2},
      {"a lower one", 1, "one again", "the manifest is older than the installed release (1 < 2)", 2},
      {"none after one was kept", std::nullopt, "none", "the manifest has no serial", 2},
      {"higher again", 7, "seven", "", 7},
  };
  std::string installed;
  for (const auto& c : cases) {
    http.publish("/game/macos", {{"x", c.content}}, signer, c.serial);
    http.clear_requests();
    auto before = fs::exists(game()) ? tree(game()) : std::map<std::string, std::string>{};
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    if (c.failed.empty()) {
      EXPECT_EQ(got.back(), kReady) << c.name;
      installed = c.content;
    } else {
      EXPECT_EQ(got.back(), (Seen{"Failed", c.failed, 0})) << c.name;
      EXPECT_EQ(steps(got), (std::vector<Seen>{kPreparing, kChecking, got.back()})) << c.name;
      EXPECT_EQ(http.requests(), kManifestOnly) << c.name;
      EXPECT_EQ(tree(game()), before) << c.name;
    }
    EXPECT_EQ(slurp(game() / "x"), installed) << c.name;
    EXPECT_EQ(slurp(home() / kSerialFile), std::to_string(*c.kept) + "\n") << c.name;
    EXPECT_EQ(VerifiedFiles::read(home() / kVerifiedFile).serial(), c.kept) << c.name;
  }
}

TEST_F(DownloadJobTest, TheSerialIsKeptOnlyOnceTheReleaseIsInstalled) {
  http.publish("/game/macos", {{"a", "a1"}}, signer, 1);
  ASSERT_EQ(run().back(), kReady);
  http.publish("/game/macos", {{"a", "a2"}, {"b", "b2"}}, signer, 2);
  // The failure comes once "a" is in place.
  http.answer(
      "/game/macos/files/b.zst",
      {{.status = 404, .meanwhile = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }}});
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, "Failed");
  EXPECT_EQ(slurp(game() / "a"), "a2");
  EXPECT_EQ(slurp(home() / kSerialFile), "1\n");
  // The record, written however the installing ends, still says the same: "a" is on it.
  auto recorded = VerifiedFiles::read(home() / kVerifiedFile);
  EXPECT_TRUE(recorded.files().contains("a"));
  EXPECT_EQ(recorded.serial(), 1u);
  http.answer("/game/macos/files/b.zst", {{}});
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(slurp(home() / kSerialFile), "2\n");
  EXPECT_EQ(VerifiedFiles::read(home() / kVerifiedFile).serial(), 2u);
}

// The serial of the release installed is kept twice, in `serial` and in the record of verified
// files: with either damaged, the other still refuses a replayed older release, validly signed,
// before anything is fetched, and the next run that installs writes the damaged copy again.
TEST_F(DownloadJobTest, TheInstalledSerialOutlivesTheDamageOfEitherCopy) {
  const fs::path serial = home() / kSerialFile, record = home() / kVerifiedFile;
  auto release = [&](std::uint64_t number) {
    http.publish("/game/macos", {{"x", "release " + std::to_string(number)}}, signer, number);
    http.clear_requests();
    return run();
  };
  // The path emptied, for the damage to take its place.
  auto at = [](const fs::path& p) {
    fs::remove_all(p);
    return p;
  };
  auto kept_in_file = [&] { return read_regular_file(serial, kSerialLimit).value_or("not a regular file"); };
  struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"serial empty", [&] { spit(at(serial), ""); }},
      {"serial not a number", [&] { spit(at(serial), "2x\n"); }},
      {"serial with a leading zero", [&] { spit(at(serial), "02\n"); }},
      {"serial without its line feed", [&] { spit(at(serial), "2"); }},
      {"serial beyond 64 bits", [&] { spit(at(serial), "18446744073709551616\n"); }},
      {"serial long", [&] { spit(at(serial), std::string(4096, '9') + "\n"); }},
      {"serial a FIFO", [&] { ASSERT_EQ(mkfifo(at(serial).c_str(), 0600), 0); }},
      {"serial a dangling link", [&] { fs::create_symlink(tmp / "nowhere", at(serial)); }},
      {"serial a folder",
       [&] {
         fs::create_directory(at(serial));
         spit(serial / "2", "2\n");
       }},
      {"serial missing", [&] { at(serial); }},
      {"record with a byte flipped",
       [&] {
         std::string bytes = slurp(record);
         bytes[bytes.size() / 2] ^= 1;
         spit(record, bytes);
       }},
      {"record cut short", [&] { fs::resize_file(record, fs::file_size(record) / 2); }},
      {"record a FIFO", [&] { ASSERT_EQ(mkfifo(at(record).c_str(), 0600), 0); }},
      {"record missing", [&] { at(record); }},
  };
  ASSERT_EQ(release(2).back(), kReady);
  for (const auto& c : cases) {
    c.damage();
    auto got = release(1);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), (Seen{"Failed", "the manifest is older than the installed release (1 < 2)", 0}))
        << c.name;
    EXPECT_EQ(http.requests(), kManifestOnly) << c.name;
    EXPECT_EQ(slurp(game() / "x"), "release 2") << c.name;
    // The same release again installs nothing and puts the damaged copy right.
    EXPECT_EQ(release(2).back(), kReady) << c.name;
    EXPECT_EQ(kept_in_file(), "2\n") << c.name;
    EXPECT_EQ(VerifiedFiles::read(record).serial(), 2u) << c.name;
  }

  // Neither copy readable: a fresh install, which takes any release.
  spit(at(serial), "");
  spit(at(record), "");
  EXPECT_EQ(release(1).back(), kReady);
  EXPECT_EQ(slurp(game() / "x"), "release 1");
  EXPECT_EQ(kept_in_file(), "1\n");
  EXPECT_EQ(VerifiedFiles::read(record).serial(), 1u);
}

// Patches, with the game directory at the first release and the server at the second.
class PatchJobTest : public DownloadJobTest {
 protected:
  PatchJobTest() {
    first = noise(10 << 20, 1);
    second = changed(changed(first, 5 << 20, 4096, 2), 100, 10, 3);
    http.publish("/game/macos", {{"big.bin", first}, {"small", "s"}}, signer, 1);
    EXPECT_EQ(run().back(), kReady);
    patch = patch_bytes(first, second);
    http.clear_requests();
  }

  void publish_second(const PatchListings& patches) {
    http.publish("/game/macos", {{"big.bin", second}, {"small", "s"}}, signer, 2, patches);
  }

  std::string first, second, patch;
  const std::string patch_path = "/game/macos/patches/big.bin/" + sha256_hex(noise(10 << 20, 1)) + ".zst";
  const std::string file_path = "/game/macos/files/big.bin.zst";
};

TEST_F(PatchJobTest, AChangedFileIsPatched) {
  publish_second({{"big.bin", {{first, patch}}}});
  ASSERT_LT(patch.size(), 64u << 10);
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), kReady);
  EXPECT_EQ(steps(got),
            (std::vector<Seen>{kPreparing, kChecking, {"Status", "Скачиваю big.bin", 0}, kReady}));
  std::vector<std::string> expected = kManifestOnly;
  expected.push_back(patch_path);
  EXPECT_EQ(http.requests(), expected);
  EXPECT_EQ(http.sent(patch_path), patch.size());
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second));
  EXPECT_EQ(fs::status(game() / "big.bin").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(temporaries(game()), std::vector<std::string>{});
  EXPECT_EQ(slurp(home() / kSerialFile), "2\n");
  // The line under the bar counts the patch, not the file.
  for (const auto& m : got) {
    if (!m.text.starts_with("Скачиваю ")) continue;
    auto line = megabytes(m.detail);
    ASSERT_TRUE(line) << m.detail;
    EXPECT_EQ((*line)[1], 0.0) << m.detail;
  }
  // Nothing of the patch is left in the launcher home, and the patched file is on the record.
  for (const auto& e : fs::directory_iterator(home())) {
    auto name = e.path().filename();
    EXPECT_TRUE(e.is_directory() || name == kSerialFile || name == kVerifiedFile) << e.path();
  }
  auto recorded = VerifiedFiles::read(home() / kVerifiedFile).files();
  ASSERT_TRUE(recorded.contains("big.bin"));
  EXPECT_EQ(digest_text(recorded.at("big.bin").digest), sha256_hex(second));
}

TEST_F(PatchJobTest, AFileThatNoPatchStartsFromComesWhole) {
  spit(game() / "big.bin", changed(first, 0, 1, 9));  // changed by hand since
  publish_second({{"big.bin", {{first, patch}}}});
  EXPECT_EQ(run().back(), kReady);
  std::vector<std::string> expected = kManifestOnly;
  expected.push_back(file_path);
  EXPECT_EQ(http.requests(), expected);
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second));
}

TEST_F(PatchJobTest, AFailingPatchFallsBackToTheWholeFileInTheSameJob) {
  std::string other = changed(first, 7 << 20, 100, 5);
  struct {
    const char* name;
    std::function<void()> serve;
  } cases[] = {
      {"404",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.answer(patch_path, {{.status = 404}});
       }},
      {"another digest",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.put(patch_path, changed(patch, patch.size() / 2, 1, 7));
       }},
      {"longer than listed",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.put(patch_path, patch + "more");
       }},
      {"decodes to other content",
       [&] {
         publish_second({{"big.bin", {{first, patch_bytes(first, other)}}}});
       }},
      {"not zstd",
       [&] {
         publish_second({{"big.bin", {{first, std::string(1000, 'z')}}}});
       }},
      {"cut short on every try",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.answer(patch_path, {{.cut_after = 100}});
       }},
  };
  for (const auto& c : cases) {
    spit(game() / "big.bin", first);
    http.answer(patch_path, {{}});
    c.serve();
    http.clear_requests();
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), kReady) << c.name;
    EXPECT_EQ(steps(got),
              (std::vector<Seen>{kPreparing, kChecking, {"Status", "Скачиваю big.bin", 0}, kReady}))
        << c.name;
    auto requests = http.requests();
    ASSERT_GE(requests.size(), 4u) << c.name;
    EXPECT_EQ(requests[2], patch_path) << c.name;
    EXPECT_EQ(requests.back(), file_path) << c.name;
    EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second)) << c.name;
    EXPECT_EQ(temporaries(game()), std::vector<std::string>{}) << c.name;
  }
}

// A patch whose result is not the signed file, and then a whole file that cannot be had: the
// player's earlier file was never replaced, not even for a moment (a rename over it would have
// given it another inode for good).
TEST_F(PatchJobTest, APatchGivingOtherContentIsNeverInPlaceWhenTheWholeFileFailsToo) {
  publish_second({{"big.bin", {{first, patch_bytes(first, changed(first, 7 << 20, 100, 5))}}}});
  http.answer(file_path, {{.status = 404}});
  struct stat before {};
  ASSERT_EQ(::stat((game() / "big.bin").c_str(), &before), 0);
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, "Failed");
  struct stat after {};
  ASSERT_EQ(::stat((game() / "big.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(first));
  EXPECT_EQ(temporaries(game()), std::vector<std::string>{});
}

TEST_F(PatchJobTest, TheSpaceCheckCountsTheLargestPatch) {
  // A listed patch larger than the file's whole zstd: its room is what the check asks for.
  std::string big = noise(12 << 20, 4);
  publish_second({{"big.bin", {{first, big}}}});
  settings.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{21} << 20; };
  auto got = run();
  ASSERT_FALSE(got.empty());
  // 10 MiB for the file (its part file, which replaces the earlier file), 12 MiB for the patch.
  EXPECT_EQ(got.back(), (Seen{"Failed", "Недостаточно места на диске: нужно 22 МБ, свободно 21 МБ.", 0}));
  EXPECT_EQ(http.requests(), kManifestOnly);
}

TEST_F(PatchJobTest, KeptBytesOfAFileThatCameByAPatchGoOnceEveryFileIsInPlace) {
  // The patch fails and the whole file breaks off on every try: its first bytes are kept.
  publish_second({{"big.bin", {{first, patch}}}});
  http.answer(patch_path, {{.status = 404}});
  http.answer(file_path, {{.cut_after = 100000}});
  EXPECT_EQ(run().back().kind, "Failed");
  fs::path kept = home() / (sha256_hex(second) + ".zst");
  ASSERT_TRUE(fs::exists(kept));
  // The next run brings the file by its patch and never asks for the rest of the whole file.
  http.answer(patch_path, {{}});
  http.clear_requests();
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(http.requests().back(), patch_path);
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second));
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(DownloadJobTest, AManifestSignedByTheStandbyKeyIsTakenAThirdKeysIsNot) {
  Signer standby, third;
  settings.keys = {signer.key(), standby.key()};
  http.publish("/game/macos", {{"x", "by the standby"}}, standby, 1);
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(slurp(game() / "x"), "by the standby");
  http.clear_requests();
  http.publish("/game/macos", {{"x", "by a stranger"}}, third, 2);
  EXPECT_EQ(run().back(),
            (Seen{"Failed", "the manifest's signature does not match: Ed25519 verification failed", 0}));
  for (const auto& path : http.requests()) EXPECT_FALSE(path.starts_with("/game/macos/files/")) << path;
}

TEST_F(DownloadJobTest, SeveralUpdateServersTheFirstThatAnswersServes) {
  std::string gone;
  {
    TestServer stopped;
    stopped.start();
    gone = stopped.url("/game");
  }
  http.publish("/game/macos", {{"x", "from the second"}}, signer, 1);
  settings.download_url = gone + " " + http.url("/game");
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(slurp(game() / "x"), "from the second");
}

TEST_F(DownloadJobTest, TheLogOfAFailedDownloadNamesTheFileTheServerTheStatusTheTriesAndTheError) {
  // The San Andreas folder below the home too, so that every path the log holds is the home's.
  sa = tmp / "home/Games/San Andreas";
  make_sa(sa);
  http.publish("/game/macos", {{"models/x.dff", "x"}, {"models/y.dff", "y"}}, signer, 3);
  http.answer("/game/macos/files/models/x.dff.zst", {{.status = 503}});
  // Release 2 installed, as its file says; the record of verified files has none yet.
  fs::create_directories(home());
  ASSERT_TRUE(update::save_serial(home(), 2));
  ASSERT_EQ(open_log(*log_dir(), std::vector<std::string>{"a test run"}), LogOpened::Fresh);
  auto got = run();
  close_log();
  ASSERT_EQ(got.back().kind, "Failed");
  std::string log = slurp(*log_dir() / "launcher.log");
  std::string server = http.url("/game/macos");
  for (const std::string& expected : std::vector<std::string>{
           "San Andreas folder: ~/Games/San Andreas",
           "mirror: 3 files linked, 0 copied, 0 in place already",
           "installed serial: 2 in its file, none in the record of verified files",
           "manifest from " + server + ": serial 3, 2 files",
           "manifest: serial 3, 2 files, 2 stale (0 by patch)",
           "download models/y.dff, whole from " + server +
               ": HTTP 200, 1 try, 10 bytes on the wire, 1 decoded",
           "download models/x.dff, whole from " + server + ": HTTP 503, 3 tries, 0 bytes on the wire",
           ", failed: files/models/x.dff.zst: The requested URL returned error: 503",
           "the job failed: files/models/x.dff.zst: The requested URL returned error: 503",
       })
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  EXPECT_EQ(log.find((tmp / "home").string()), std::string::npos) << log;
}

// A game folder that the player moved to another volume, a link to it left in its place: each
// file comes into a part file beside it, on that volume, and is renamed into place there.
TEST_F(DownloadJobTest, AGameFolderOnAnotherVolumeInstalls) {
  OtherFileSystem other(tmp.path());
  if (!other.path()) GTEST_SKIP() << "/dev/shm is on this file system";
  fs::path moved = *other.path() / "models";
  fs::create_directories(moved);
  fs::create_directories(game());
  fs::create_symlink(moved, game() / "models");
  std::map<std::string, std::string> files{
      {"models/a.dff", noise(200 << 10, 1)}, {"models/txd/b.txd", "b"}, {"top.bin", "top"}};
  for (int release = 1; release <= 2; ++release) {
    files["models/a.dff"] = noise(200 << 10, release);
    http.publish("/game/macos", files, signer, release);
    EXPECT_EQ(run().back(), kReady) << release;
    for (const auto& [name, content] : files) EXPECT_EQ(slurp(game() / name), content) << name;
    EXPECT_EQ(slurp(moved / "a.dff"), files["models/a.dff"]) << release;
    EXPECT_EQ(slurp(moved / "txd/b.txd"), "b") << release;
    EXPECT_TRUE(fs::is_symlink(game() / "models")) << release;
    EXPECT_EQ(temporaries(moved), std::vector<std::string>{}) << release;
  }
}

// The log's last line of a job tells how it ended: Ready with the files in place, those
// installed in this run and the serial; the same before a relaunch; the error of a failure.
TEST_F(DownloadJobTest, TheLogsLastLineOfAJobSaysHowItEnded) {
  fs::path exe = tmp.write("bin/VelmorDrovask", "#!/bin/sh\necho running\n");
  settings.executable = exe;
  ASSERT_EQ(open_log(*log_dir(), std::vector<std::string>{"a test run"}), LogOpened::Fresh);
  auto last_line = [&] {
    std::string log = slurp(*log_dir() / "launcher.log");
    log.pop_back();
    std::string line = log.substr(log.rfind('\n') + 1);
    return line.substr(line.find(' ') + 1);
  };
  struct {
    const char* run;
    std::map<std::string, std::string> files;
    std::uint64_t serial;
    std::string last;
  } cases[] = {
      {"a first install",
       {{"a", "a"}, {"b/c", "c"}},
       3,
       "the job ended: Ready, 2 files in place, 2 installed in this run, serial 3"},
      {"nothing stale",
       {{"a", "a"}, {"b/c", "c"}},
       3,
       "the job ended: Ready, 2 files in place, 0 installed in this run, serial 3"},
      {"a new launcher",
       {{"a", "a"}, {"b/c", "c"}, {kLauncher, "#!/bin/sh\necho new\n"}},
       4,
       "the job ended: Relaunch, 3 files in place, 1 installed in this run, serial 4"},
      {"a file missing on the server",
       {{"a", "a"}, {"b/c", "c"}, {kLauncher, "#!/bin/sh\necho new\n"}, {"d", "d"}},
       5,
       "the job failed: files/d.zst: The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    http.publish("/game/macos", c.files, signer, c.serial);
    if (c.files.contains("d")) http.answer("/game/macos/files/d.zst", {{.status = 404}});
    run();
    EXPECT_EQ(last_line(), c.last) << c.run;
  }
  close_log();
}
