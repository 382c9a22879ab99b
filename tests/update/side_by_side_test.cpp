// Downloads side by side: several transfers at once against a real server that holds its answers
// back, fails one file among many, cuts one, or trickles one.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support.h"
#include "update/server.h"

using update::Entry;
using update::kMostConnections;
using update::kMostStreams;
using update::Manifest;
using update::Patch;
using update::Server;
using update::Step;
using update::Timing;

namespace {

using namespace std::chrono_literals;

// What a watcher of the transfers heard.
struct Heard final : update::Watcher {
  std::vector<size_t> begun, done, fallbacks;
  void started(size_t i) override { begun.push_back(i); }
  void finished(size_t i) override { done.push_back(i); }
  void fell_back(size_t i) override { fallbacks.push_back(i); }
};

class SideBySideTest : public ::testing::Test {
 protected:
  // `count` files of a few dozen KB each, every answer held back `delay` and counted while it is.
  std::vector<Step> publish(int count, std::chrono::milliseconds delay) {
    std::vector<Step> wanted;
    for (int i = 0; i < count; ++i) {
      std::string name = "models/file" + std::to_string(i) + ".dff";
      files[name] = noise(20000 + 1000 * i, i);
      http.put("/files/" + name + ".zst", zstd(files[name]));
      manifest.files[name] = Entry{files[name].size(), sha256_hex(files[name]), 0};
      http.answer("/files/" + name + ".zst", {{.meanwhile = [this, delay] { held(delay); }}});
      wanted.push_back({name});
    }
    return wanted;
  }

  // An answer held `delay`, or, with a `gate`, until that many are in flight (at most ten
  // seconds): a loaded machine may take longer than any delay to start them all.
  void held(std::chrono::milliseconds delay) {
    int now = ++in_flight;
    for (int seen = most_in_flight; now > seen && !most_in_flight.compare_exchange_weak(seen, now);) {
    }
    if (gate > 0) {
      std::unique_lock lock(gate_mutex);
      gate_open.notify_all();
      gate_open.wait_for(lock, 10s, [this] { return most_in_flight >= gate; });
    }
    std::this_thread::sleep_for(delay);
    --in_flight;
  }

  // Every file is whole where it belongs, or absent; nothing half-written anywhere.
  void expect_whole_or_absent() {
    for (const auto& [name, content] : files) {
      if (fs::exists(game / name)) {
        EXPECT_EQ(slurp(game / name), content) << name;
      }
    }
    EXPECT_EQ(temporaries(game.path()), std::vector<std::string>{});
  }

  TempDir game, kept;
  TestServer http;
  Manifest manifest;
  std::map<std::string, std::string> files;
  std::atomic<int> in_flight = 0, most_in_flight = 0;
  int gate = 0;
  std::mutex gate_mutex;
  std::condition_variable gate_open;
};

}  // namespace

TEST_F(SideBySideTest, ManyFilesOverlapAndEveryOneArrivesRight) {
  auto wanted = publish(24, 150ms);
  http.start();
  Server server(http.url(), {}, kept.path(), kQuick);
  Heard heard;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.fetch_all(manifest, wanted, game.path(), heard));
  auto took = std::chrono::steady_clock::now() - started;
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
  EXPECT_EQ(heard.done.size(), wanted.size());
  // Over HTTP/1.1, a connection each.
  EXPECT_EQ(most_in_flight, static_cast<int>(kMostConnections));
  // 24 answers of 150 ms one after another would take 3.6 s; six at a time, 0.6 s.
  EXPECT_LT(took, 24 * 150ms / 2) << "the answers did not overlap";
  EXPECT_TRUE(fs::is_empty(kept.path()));
}

TEST_F(SideBySideTest, OneAtATimeIsStrictlyInTurn) {
  auto wanted = publish(5, 30ms);
  http.start();
  Server server(http.url(), {}, kept.path(), kQuick);
  Heard heard;
  ASSERT_TRUE(server.fetch_all(manifest, wanted, game.path(), heard, 1));
  EXPECT_EQ(most_in_flight, 1);
  EXPECT_EQ(heard.begun, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(heard.done, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST_F(SideBySideTest, OneFailingFileEndsTheRunWithNothingHalfInstalled) {
  struct {
    const char* fault;
    Answer answer;
    const char* error;  // the start of the run's error
    bool kept;          // the compressed bytes that came stay for the next start
  } cases[] = {
      {"404", {.status = 404}, "files/models/file3.dff.zst: The requested URL returned error: 404", false},
      {"damaged", {}, "models/file3.dff: the file came damaged", false},
      {"cut", {.cut_after = 5000}, "transfer closed with", true},
  };
  http.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    files.clear();
    manifest = {};
    auto wanted = publish(12, 100ms);
    // The slow others are still under way when file 3 fails.
    for (int i = 0; i < 12; ++i)
      if (i != 3) http.answer("/files/models/file" + std::to_string(i) + ".dff.zst", {{.rate = 100000}});
    std::string name = "models/file3.dff";
    if (std::string(c.fault) == "damaged")
      http.put("/files/" + name + ".zst", zstd(noise(files[name].size(), 99)));
    else http.answer("/files/" + name + ".zst", {c.answer});
    Server server(http.url(), {}, kept.path(), kQuick);
    Heard heard;
    auto r = server.fetch_all(manifest, wanted, dir.path(), heard);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    for (const auto& [file, content] : files) {
      if (fs::exists(dir / file)) {
        EXPECT_EQ(slurp(dir / file), content) << file;
      }
    }
    EXPECT_FALSE(fs::exists(dir / name));
    EXPECT_EQ(temporaries(dir.path()), std::vector<std::string>{});
    EXPECT_LT(heard.done.size(), wanted.size());
    EXPECT_EQ(fs::exists(kept / (sha256_hex(files[name]) + ".zst")), c.kept);
    http.put("/files/" + name + ".zst", zstd(files[name]));
    fs::remove_all(kept.path());
    fs::create_directory(kept.path());
  }
}

// Part files lie beside their destinations, in folders made for them; a run that fails leaves
// none of those folders, whichever of the files under way in one made it.
TEST_F(SideBySideTest, AFailedRunLeavesNoFolderItMade) {
  http.start();
  for (bool failing_first : {false, true}) {
    SCOPED_TRACE(failing_first ? "the failing file made the folder" : "the file under way made it");
    TempDir dir;
    manifest = {};
    std::string slow = noise(200000, 1);
    manifest.files["new/below/slow"] = Entry{slow.size(), sha256_hex(slow), 0};
    manifest.files["new/below/gone"] = Entry{1, sha256_hex("g"), 0};
    http.put("/files/new/below/slow.zst", zstd(slow));
    http.answer("/files/new/below/slow.zst", {{.rate = 100000}});
    http.answer("/files/new/below/gone.zst",
                {{.status = 404, .meanwhile = [] { std::this_thread::sleep_for(100ms); }}});
    std::vector<Step> wanted{{"new/below/slow"}, {"new/below/gone"}};
    if (failing_first) std::swap(wanted[0], wanted[1]);
    Heard heard;
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch_all(manifest, wanted, dir.path(), heard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "files/new/below/gone.zst: The requested URL returned error: 404");
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST_F(SideBySideTest, ACutAmongSeveralResumesOnlyThatFile) {
  auto wanted = publish(8, 10ms);
  std::string name = "models/file5.dff";
  files[name] = noise(300000, 5);
  std::string body = zstd(files[name]);
  http.put("/files/" + name + ".zst", body);
  manifest.files[name] = Entry{files[name].size(), sha256_hex(files[name]), body.size()};
  http.answer("/files/" + name + ".zst", {{.cut_after = 100000}, {}});
  http.start();
  Server server(http.url(), {}, kept.path(), kQuick);
  Heard heard;
  ASSERT_TRUE(server.fetch_all(manifest, wanted, game.path(), heard));
  for (const auto& [file, content] : files) EXPECT_EQ(slurp(game / file), content) << file;
  std::map<std::string, std::vector<std::string>> ranges;
  for (const auto& l : http.log()) ranges[l.path].push_back(l.range);
  for (const auto& [path, asked] : ranges) {
    if (path == "/files/" + name + ".zst") EXPECT_EQ(asked, (std::vector<std::string>{"", "bytes=100000-"}));
    else EXPECT_EQ(asked, std::vector<std::string>{""}) << path;
  }
  EXPECT_EQ(http.sent("/files/" + name + ".zst"), body.size());
}

TEST_F(SideBySideTest, ARetryWaitsWithoutHoldingUpTheOthers) {
  auto wanted = publish(6, 0ms);
  http.answer("/files/models/file0.dff.zst", {{.status = 503, .retry_after = 1}, {}});
  http.start();
  Server server(http.url(), {}, kept.path(), kQuick);
  Heard heard;
  ASSERT_TRUE(server.fetch_all(manifest, wanted, game.path(), heard, 2));
  // The second slot went through the other five while the first waited its second.
  ASSERT_EQ(heard.done.size(), 6u);
  EXPECT_EQ(heard.done.back(), 0u);
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
}

// Every place taken by a file that waits out its Retry-After: the waiting holds no place, and the
// other files come meanwhile.
TEST_F(SideBySideTest, WaitingOutARetryHoldsNoPlace) {
  auto wanted = publish(6, 0ms);
  for (std::string name : {"file0", "file1"})
    http.answer("/files/models/" + name + ".dff.zst", {{.status = 503, .retry_after = 1}, {}});
  http.start();
  Server server(http.url(), {}, kept.path(), kQuick);
  Heard heard;
  ASSERT_TRUE(server.fetch_all(manifest, wanted, game.path(), heard, 2));
  ASSERT_EQ(heard.done.size(), 6u);
  EXPECT_EQ(std::set<size_t>(heard.done.begin() + 4, heard.done.end()), (std::set<size_t>{0, 1}));
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
}

TEST_F(SideBySideTest, OneSlowStreamAmongFastOnesIsNoStall) {
  // 8 KiB a second together, over a window of a second: the trickle alone would stall.
  Timing timing = kQuick;
  timing.stall_floor = 8 << 10;
  std::string slow = "models/small.dff", fast = "models/big.dff";
  files[slow] = noise(4000, 3);
  http.put("/files/" + slow + ".zst", zstd(files[slow]));
  manifest.files[slow] = Entry{files[slow].size(), sha256_hex(files[slow]), 0};
  std::vector<Step> wanted{{slow}};
  files[fast] = noise(600000, 7);
  http.put("/files/" + fast + ".zst", zstd(files[fast]));
  manifest.files[fast] = Entry{files[fast].size(), sha256_hex(files[fast]), 0};
  wanted.push_back({fast});
  // The small file takes about two seconds at 2 KB/s; the large one about three at 200 KB/s.
  http.answer("/files/" + slow + ".zst", {{.rate = 2000}});
  http.answer("/files/" + fast + ".zst", {{.rate = 200000}});
  http.start();
  Server server(http.url(), {}, kept.path(), timing);
  Heard heard;
  auto r = server.fetch_all(manifest, wanted, game.path(), heard);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(http.requests().size(), 2u) << "a stream was taken for stalled";

  // Alone, the same trickle is a stall (every try from the first byte: no kept bytes help).
  fs::remove_all(game / "models");
  http.answer("/files/" + slow + ".zst", {{.ranges = false, .rate = 2000}});
  auto alone = server.fetch_all(manifest, {wanted[0]}, game.path(), heard);
  ASSERT_FALSE(alone);
  EXPECT_NE(alone.error().text().find("stalled: less than 8 KiB in the last 1 s"), std::string::npos)
      << alone.error().text();
}

TEST(SideBySideOverHttps, AServerWithoutHttp2GetsAConnectionPerTransfer) {
  // The second transfer waits for the first connection's handshake, which says it cannot carry
  // two at once; then it takes one of its own rather than waiting for the first to end.
  TempDir tmp, game, kept;
  auto [cert, key] = make_certificate(tmp.path(), "local");
  TestServer https(cert, key);
  Manifest manifest;
  std::map<std::string, std::string> files{{"slow", noise(4000, 3)}, {"fast", noise(60000, 7)}};
  for (auto& [name, content] : files) {
    https.put("/files/" + name + ".zst", zstd(content));
    manifest.files[name] = Entry{content.size(), sha256_hex(content), 0};
  }
  https.answer("/files/slow.zst", {{.rate = 4000}});
  https.start();
  Server server(https.url(), slurp(cert), kept.path(), kQuick);
  Heard heard;
  ASSERT_TRUE(server.fetch_all(manifest, {{"slow"}, {"fast"}}, game.path(), heard));
  EXPECT_EQ(heard.done, (std::vector<size_t>{1, 0}));
  auto ports = https.client_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
}

TEST(SideBySideOverHttp2, SeveralFilesShareOneConnection) {
  TempDir tmp, game, kept;
  auto [cert, key] = make_certificate(tmp.path(), "local");
  Manifest manifest;
  std::vector<Step> wanted;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 8; ++i) {
    std::string name = "models/file" + std::to_string(i) + ".dff";
    files[name] = noise(50000 + 7000 * i, i);
    tmp.write("www/files/" + name + ".zst", zstd(files[name]));
    manifest.files[name] = Entry{files[name].size(), sha256_hex(files[name]), 0};
    wanted.push_back({name});
  }
  Nginx nginx(tmp / "nginx", tmp / "www", cert, key);
  if (!nginx.started()) GTEST_SKIP() << "no nginx here (scripts/setup installs it)";
  Server server(nginx.url(), slurp(cert), kept.path(), kQuick);
  Heard heard;
  auto r = server.fetch_all(manifest, wanted, game.path(), heard);
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
  auto log = nginx.log();
  ASSERT_EQ(log.size(), files.size());
  for (const auto& l : log) {
    EXPECT_EQ(l.protocol, "HTTP/2.0") << l.path;
    EXPECT_EQ(l.status, "200") << l.path;
    EXPECT_EQ(l.connection, log[0].connection) << l.path << " came over another connection";
  }
}

// The decoders of the files under way may hold 64 MiB together: a file too large to be decoded
// in a buffer of its own size takes what its window may be (its size rounded up to a power of
// two), and waits until that fits; one that could take more than all runs alone.
TEST_F(SideBySideTest, TheDecodersOfTheFilesUnderWayFitInTheirMemory) {
  struct {
    const char* name;
    size_t count;
    size_t size;
    int at_once;
  } cases[] = {
      {"small files: as many as the connections", 8, 100 << 10, static_cast<int>(kMostConnections)},
      {"17 MiB files, 32 MiB each: two at a time", 3, 17 << 20, 2},
      {"70 MiB files, 128 MiB each: one at a time", 2, 70 << 20, 1},
  };
  http.start();
  for (const auto& c : cases) {
    manifest = {};
    most_in_flight = 0;
    // Each answer waits until as many as may run together have begun: a slow machine (or a
    // sanitized build) could otherwise end the first before the last one starts.
    gate = c.at_once;
    std::vector<Step> wanted;
    for (size_t i = 0; i < c.count; ++i) {
      std::string name = "big" + std::to_string(i);
      std::string content(c.size, static_cast<char>('a' + i));
      http.put("/files/" + name + ".zst", zstd(content, 1));
      http.answer("/files/" + name + ".zst", {{.meanwhile = [this] { held(200ms); }}});
      manifest.files[name] = Entry{content.size(), sha256_hex(content), 0};
      wanted.push_back({name});
    }
    TempDir dir;
    Heard heard;
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch_all(manifest, wanted, dir.path(), heard);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(heard.done.size(), c.count) << c.name;
    EXPECT_EQ(most_in_flight, c.at_once) << c.name;
  }
}

// Over HTTP/2, streams share one connection and 32 are kept in flight: nginx in front of a server
// that holds every answer back and counts how many it holds at once.
TEST_F(SideBySideTest, OverHttp2ThirtyTwoStreamsAreInFlight) {
  auto wanted = publish(48, 0ms);
  gate = kMostStreams;
  // The manifest first, as a job asks for it: its answers tell that the server speaks HTTP/2.
  Signer signer;
  std::string listed = manifest_json(files);
  http.put("/manifest.json", listed);
  http.put("/manifest.sig", signer.sign(listed));
  http.start();
  TempDir tmp;
  auto [cert, key] = make_certificate(tmp.path(), "local");
  Nginx nginx(tmp / "nginx", NginxCache{.origin = http.url()}, cert, key);
  if (!nginx.started()) GTEST_SKIP() << "no nginx here (scripts/setup installs it)";
  Server server(nginx.url(), slurp(cert), kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Heard heard;
  auto r = server.fetch_all(*m, wanted, game.path(), heard);
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
  EXPECT_EQ(most_in_flight, static_cast<int>(kMostStreams));
  // nginx writes a request's line once its answer has gone: the last may come a moment later.
  auto log = nginx.log();
  for (int i = 0; i < 200 && log.size() < files.size() + 2; ++i) {
    std::this_thread::sleep_for(10ms);
    log = nginx.log();
  }
  std::string seen;
  for (const auto& l : log) seen += l.protocol + " " + l.status + " " + l.path + "\n";
  ASSERT_EQ(log.size(), files.size() + 2) << seen << slurp(tmp / "nginx/error.log");
  for (const auto& l : log) {
    EXPECT_EQ(l.protocol, "HTTP/2.0") << l.path;
    EXPECT_EQ(l.status, "200") << l.path;
    EXPECT_EQ(l.connection, log[0].connection) << l.path << " came over another connection";
  }
}

// A release whose patches never reached the server: every file gives way to its whole form.
// A patch that failed holds nothing open while the run goes on, or hundreds of them would run
// the process out of descriptors (a Mac gives an application 256).
TEST_F(SideBySideTest, PatchesThatFailHoldNoDescriptorsWhileTheirFilesCome) {
  constexpr int kFiles = 60;
  std::vector<Step> wanted = publish(kFiles, 0ms);
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "models/file" + std::to_string(i) + ".dff";
    std::string earlier = "an earlier " + name;
    manifest.patches[name].push_back(Patch{sha256_hex(earlier), sha256_hex("its patch"), 9});
  }
  for (auto& step : wanted) step.patch = &manifest.patches.at(step.name).front();
  http.start();
  std::string outcome = in_child([&] {
    size_t open = 0;
    for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/self/fd")) ++open;
    // Room for the transfers under way, and not for one scratch file of each failed patch.
    rlimit limit{open + kFiles / 2, open + kFiles / 2};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("no limit");
    Server server(http.url(), {}, kept.path(), kQuick);
    Heard heard;
    auto r = server.fetch_all(manifest, wanted, game.path(), heard);
    return r ? "fell back " + std::to_string(heard.fallbacks.size()) : r.error().text();
  });
  ASSERT_EQ(outcome, "fell back " + std::to_string(kFiles));
  for (const auto& [name, content] : files) EXPECT_TRUE(slurp(game / name) == content) << name;
}
