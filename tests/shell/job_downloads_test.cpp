// The job's downloads: their order and the progress shown, the room checked before any of them,
// what a server may claim, the bytes kept for the next start, and what the log says of them.
#include <gtest/gtest.h>
#include <zstd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "job_fixture.h"
#include "log.h"
#include "update/installed_serial.h"

using update::kParallel;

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

TEST_F(JobTest, FailedDownloadEndsTheJobAndTheRetryFetchesOnlyWhatWasNotVerified) {
  // One at a time, the largest first: 3.dat and 1.dat are verified before 2.dat fails.
  settings.parallel = 1;
  publish({{"1.dat", "one"}, {"2.dat", "two"}, {"3.dat", "three"}});
  packed["2.dat"] = zstd("TWO");  // of the signed size, but not the signed content
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Seen{"Failed", "2.dat: the file came damaged", 0}));
  EXPECT_EQ(downloads, (std::vector<std::string>{"3.dat", "1.dat", "2.dat"}));
  // A release lands whole or not at all: nothing of it is in place, nothing half-written is
  // anywhere, and what was verified waits, staged, for the next start.
  for (const char* name : {"1.dat", "2.dat", "3.dat"}) EXPECT_FALSE(fs::exists(game() / name)) << name;
  EXPECT_EQ(temporaries(game()), std::vector<std::string>{});
  packed["2.dat"] = zstd("two");
  got = run();
  EXPECT_EQ(got.back(), kReady);
  EXPECT_EQ(downloads, std::vector<std::string>{"2.dat"});
  EXPECT_EQ(files_below(game()),
            (std::map<std::string, std::string>{
                {"1.dat", sha256_hex("one")}, {"2.dat", sha256_hex("two")}, {"3.dat", sha256_hex("three")}}));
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
    if (requests.size() > 2) {
      EXPECT_EQ(requests[2], "/game/macos/files/big.bin.zst") << c.packed;
    }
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
           "manifest: serial 3, 2 files, 2 stale (0 by patch, 0 verified by an earlier start)",
           "download models/y.dff, whole from " + server +
               ": HTTP 200, 1 try, 10 bytes on the wire, 1 decoded",
           "download models/x.dff, whole from " + server + ": HTTP 503, 3 tries, 0 bytes on the wire",
           ", failed: files/models/x.dff.zst: The requested URL returned error: 503",
           "the job failed: files/models/x.dff.zst: The requested URL returned error: 503",
       })
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  EXPECT_EQ(log.find((tmp / "home").string()), std::string::npos) << log;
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
       "the job ended: Ready with the installed release, serial 4: files/d.zst: The requested URL returned "
       "error: 404"},
      {"the same with nothing installed",
       {{"a", "a"}, {"b/c", "c"}, {kLauncher, "#!/bin/sh\necho new\n"}, {"d", "d"}},
       5,
       "the job failed: files/d.zst: The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    if (std::string_view(c.run) == "the same with nothing installed") fs::remove_all(home());
    http.publish("/game/macos", c.files, signer, c.serial);
    if (c.files.contains("d")) http.answer("/game/macos/files/d.zst", {{.status = 404}});
    run();
    EXPECT_EQ(last_line(), c.last) << c.run;
  }
  close_log();
}

// While the player pauses, the line under the bar says so with the bytes done; the download then
// goes on to the end, and only the files' downloads offer the pause.
TEST_F(DownloadJobTest, APausedDownloadSaysSoAndThenGoesOnToTheEnd) {
  std::map<std::string, std::string> files{{"a.bin", noise(1 << 20, 'a')}};
  http.publish("/game/macos", files, signer);
  http.answer("/game/macos/files/a.bin.zst", {{.rate = 512 << 10}});
  settings.control = std::make_shared<update::DownloadControl>();
  using namespace std::chrono_literals;
  std::thread player([&] {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (http.sent("/game/macos/files/a.bin.zst") < (100 << 10) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    settings.control->paused = true;
    std::this_thread::sleep_for(1s);
    settings.control->paused = false;
  });
  auto got = run();
  player.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), kReady);
  bool said = false;
  for (const auto& m : got) {
    if (m.kind != "Status") continue;
    EXPECT_EQ(m.downloading, m.text.starts_with("Скачиваю ")) << m;
    if (!m.detail.starts_with("Пауза · ")) continue;
    said = true;
    auto line = megabytes(m.detail.substr(std::string("Пауза · ").size()) + " · 0,0 МБ/с");
    ASSERT_TRUE(line) << m.detail;
    EXPECT_EQ((*line)[1], 1.0) << m.detail;
  }
  EXPECT_TRUE(said) << "no line said the pause";
  EXPECT_EQ(slurp(game() / "a.bin"), files["a.bin"]);
}
