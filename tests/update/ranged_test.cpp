// A large file in ranges: real servers on 127.0.0.1 that limit each connection's rate, a run
// killed mid-file, and servers that answer a bounded range with more, or other, than asked.
#include "update/ranged.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "child_process.h"
#include "home_files.h"
#include "log.h"
#include "support.h"
#include "update/release_layout.h"
#include "update/server.h"

using update::kMostConnections;
using update::kRangeSize;
using update::Server;
using update::Step;
using update::Timing;

namespace {

using namespace std::chrono_literals;

struct Quiet final : update::Watcher {
  std::vector<size_t> begun, done;
  void started(size_t i) override { begun.push_back(i); }
  void finished(size_t i) override { done.push_back(i); }
};

// The bounds of a "bytes=FIRST-LAST" Range, or none for any other.
std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds(const std::string& range) {
  size_t dash = range.find('-');
  if (!range.starts_with("bytes=") || dash == std::string::npos || dash + 1 == range.size())
    return std::nullopt;
  return std::make_pair(std::stoull(range.substr(6, dash - 6)), std::stoull(range.substr(dash + 1)));
}

class RangedTest : public ::testing::Test {
 protected:
  RangedTest() {
    // Noise does not compress: its object is as large as the file.
    files[kLarge] = noise(24 << 20, 5);
    files["models/small.dff"] = noise(30000, 6);
  }
  void publish(size_t s) { servers[s].publish_objects("/game/macos", files, signer, 4); }
  std::string large_object() { return TestServer::object_of("/game/macos", files[kLarge]); }
  std::vector<std::string> bases(size_t n) {
    std::vector<std::string> out;
    for (size_t s = 0; s < n; ++s) out.push_back(servers[s].url("/game/macos"));
    return out;
  }
  std::vector<Step> wanted() {
    std::vector<Step> out;
    for (const auto& [name, content] : files) out.push_back({name});
    return out;
  }
  // The Range headers that server `s` was asked for the large object.
  std::vector<std::string> ranges_asked(size_t s) {
    std::vector<std::string> out;
    for (const auto& each : servers[s].log())
      if (each.path == large_object()) out.push_back(each.range);
    return out;
  }
  void expect_installed() {
    for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
    EXPECT_EQ(temporaries(game.path()), std::vector<std::string>{});
  }
  // No compressed bytes of a file, nor a record of its ranges, stay once it is installed.
  void expect_nothing_kept() {
    for (const auto& each : fs::directory_iterator(kept.path()))
      EXPECT_FALSE(kept_digest(each.path().filename().native())) << each.path();
  }
  // An answer that waits until `count` requests for the large object have come (ten seconds at
  // most): one that waits in vain is counted, as a client that asks fewer at once makes it wait.
  Answer gated(int count, std::uint64_t rate) {
    return {.rate = rate, .meanwhile = [this, count] {
              std::unique_lock lock(gate_mutex);
              ++in_flight;
              gate_open.notify_all();
              if (!gate_open.wait_for(lock, 10s, [&] { return in_flight >= count; })) ++timed_out;
            }};
  }

  static constexpr const char* kLarge = "models/large.img";
  Signer signer;
  std::map<std::string, std::string> files;
  TestServer servers[2];
  TempDir game, kept;
  std::mutex gate_mutex;
  std::condition_variable gate_open;
  int in_flight = 0, timed_out = 0;
};

}  // namespace

// A server that gives each connection a limited rate: the large file is asked for in bounded
// ranges on as many connections as the server is allowed, and installs whole. The log's line of
// the file names its ranges and what the server gave.
TEST_F(RangedTest, ALargeFileComesInRangesOnSeveralConnections) {
  publish(0);
  servers[0].answer(large_object(), {gated(static_cast<int>(kMostConnections), 2 << 20)});
  servers[0].start();
  Server server(bases(1), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  std::string log = logged([&] {
    auto r = server.fetch_all(*m, wanted(), game.path(), quiet);
    ASSERT_TRUE(r) << r.error().text();
  });
  expect_installed();
  EXPECT_EQ(timed_out, 0);
  // Every range asked once, bounded, and together the whole object.
  std::uint64_t packed = m->files.at(kLarge).packed;
  std::set<std::pair<std::uint64_t, std::uint64_t>> asked;
  for (const auto& range : ranges_asked(0)) {
    auto b = bounds(range);
    ASSERT_TRUE(b) << range;
    EXPECT_TRUE(asked.insert(*b).second) << range;
  }
  std::uint64_t next = 0;
  for (const auto& [first, last] : asked) {
    EXPECT_EQ(first, next);
    next = last + 1;
  }
  EXPECT_EQ(next, packed);
  EXPECT_EQ(asked.size(), (packed + kRangeSize - 1) / kRangeSize);
  EXPECT_NE(log.find("download models/large.img, whole in " + std::to_string(asked.size()) + " ranges of " +
                     std::to_string(packed) + " bytes: " + servers[0].url("/game/macos") + " gave " +
                     std::to_string(packed) + " bytes in " + std::to_string(asked.size()) + " ranges"),
            std::string::npos)
      << log;
  EXPECT_EQ(quiet.done.size(), files.size());
  expect_nothing_kept();
}

// Two servers that hold the object: both are asked for ranges of it, side by side, and the
// file's line tells what each gave.
TEST_F(RangedTest, EveryServerThatHoldsTheObjectGivesRanges) {
  publish(0);
  publish(1);
  // Each server's answers wait until both have some of the ranges under way.
  for (size_t s : {0, 1})
    servers[s].answer(large_object(), {gated(2 * static_cast<int>(kMostConnections), 2 << 20)});
  servers[0].start();
  servers[1].start();
  Server server(bases(2), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  std::string log = logged([&] {
    auto r = server.fetch_all(*m, wanted(), game.path(), quiet);
    ASSERT_TRUE(r) << r.error().text();
  });
  expect_installed();
  EXPECT_EQ(timed_out, 0);
  for (size_t s : {0, 1}) {
    EXPECT_FALSE(ranges_asked(s).empty()) << s;
    EXPECT_NE(log.find(servers[s].url("/game/macos") + " gave "), std::string::npos) << log;
  }
}

// A run killed mid-file keeps the ranges that came whole, and the next start asks only for the
// others.
TEST_F(RangedTest, AKilledRunKeepsItsWholeRangesAndTheNextAsksOnlyForTheRest) {
  SKIP_IF_CHILDREN_CANNOT_START_THREADS();
  publish(0);
  // Four ranges come at once; the others trickle, so the run is under way when it is killed.
  servers[0].answer(large_object(), {{}, {}, {}, {}, {.rate = 20000}});
  servers[0].start();
  Timing patient = kQuick;
  patient.stall = std::chrono::seconds(30);
  pid_t child = fork_child([&] {
    Server server(bases(1), {}, kept.path(), patient);
    auto m = server.manifest(signer.key());
    Quiet quiet;
    if (m) (void)server.fetch_all(*m, wanted(), game.path(), quiet);
  });
  const std::string digest = sha256_hex(files[kLarge]);
  fs::path record = kept_ranges_record(kept.path(), digest);
  auto whole_in = [&](const std::string& text) {
    std::set<size_t> whole;
    size_t line = text.find('\n');
    for (size_t r = 0; line != std::string::npos && line + 1 + r < text.size(); ++r)
      if (text[line + 1 + r] == '1') whole.insert(r);
    return whole;
  };
  std::set<size_t> kept_whole;
  for (int i = 0; i < 2000 && kept_whole.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    std::error_code ec;
    if (fs::exists(record, ec)) kept_whole = whole_in(slurp(record));
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_EQ(kept_whole.size(), 4u);
  EXPECT_TRUE(fs::exists(kept_ranged_file(kept.path(), digest)));
  // The killed run's part file is the job's sweep's to remove; the next run leaves no other.
  auto left_by_the_kill = temporaries(game.path());

  servers[0].clear_requests();
  servers[0].answer(large_object(), {{}});
  Server server(bases(1), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  auto r = server.fetch_all(*m, wanted(), game.path(), quiet);
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
  EXPECT_EQ(temporaries(game.path()), left_by_the_kill);
  std::set<size_t> asked;
  for (const auto& range : ranges_asked(0)) {
    auto b = bounds(range);
    ASSERT_TRUE(b) << range;
    asked.insert(static_cast<size_t>(b->first / kRangeSize));
  }
  std::set<size_t> missing;
  for (size_t i = 0; i < update::ranges_of(m->files.at(kLarge)); ++i)
    if (!kept_whole.contains(i)) missing.insert(i);
  EXPECT_EQ(asked, missing);
  expect_nothing_kept();
}

// A server that answers a bounded range with more, or other, than asked: what falls in the range
// is placed at its own offset, the rest dropped; a range that begins past the one asked cannot be
// placed, and another server that holds the object gives it.
TEST_F(RangedTest, AServerThatAnswersARangeOtherwiseNeverMisplacesAByte) {
  std::uint64_t packed = zstd(files[kLarge]).size();
  struct {
    const char* name;
    Answer answer;
    size_t mirrors;
    bool installs;
  } cases[] = {
      {"a whole 200", {.ranges = false}, 1, true},
      {"a 206 to the end", {.range_end = false}, 1, true},
      {"a 206 from the first byte", {.range_from = 0}, 1, true},
      {"a 206 from near the end", {.range_from = packed - 100}, 1, false},
      {"a 206 from near the end, beside a sound mirror", {.range_from = packed - 100}, 2, true},
  };
  publish(0);
  publish(1);
  servers[0].start();
  servers[1].start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    servers[0].answer(large_object(), {c.answer});
    Server server(bases(c.mirrors), {}, kept.path(), kQuick);
    auto m = server.manifest(signer.key());
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->files.at(kLarge).packed, packed);
    Quiet quiet;
    auto r = server.fetch_all(*m, wanted(), into.path(), quiet);
    EXPECT_EQ(temporaries(into.path()), std::vector<std::string>{});
    if (c.installs) {
      ASSERT_TRUE(r) << r.error().text();
      for (const auto& [name, content] : files) EXPECT_EQ(slurp(into / name), content) << name;
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("does not start at byte"), std::string::npos) << r.error().text();
      EXPECT_FALSE(fs::exists(into / kLarge));
    }
    for (const auto& range : ranges_asked(0)) EXPECT_TRUE(bounds(range)) << range;
    for (auto& s : servers) s.clear_requests();
  }
}

// Of two servers that hold the object, one sends each connection a trickle: it is left out as
// slow, and its ranges go on at the other from the bytes they had, each placed where it belongs.
TEST_F(RangedTest, TheRangesOfASlowServerGoOnAtAnother) {
  publish(0);
  publish(1);
  servers[0].answer(large_object(), {{.rate = 20000}});
  servers[1].answer(large_object(), {{.rate = 4 << 20}});
  servers[0].start();
  servers[1].start();
  Timing timing = kQuick;
  timing.stall = std::chrono::seconds(5);
  timing.slow_window = std::chrono::seconds(2);
  Server server(bases(2), {}, kept.path(), timing);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  std::string log = logged([&] {
    auto r = server.fetch_all(*m, wanted(), game.path(), quiet);
    ASSERT_TRUE(r) << r.error().text();
  });
  expect_installed();
  EXPECT_NE(log.find("update server " + servers[0].url("/game/macos") + " left out for this start: slow: "),
            std::string::npos)
      << log;
  // Every range the slow server began was asked of the other for its rest, to the same last byte.
  std::map<std::uint64_t, std::uint64_t> resumed;  // last byte -> first byte asked at the other
  for (const auto& range : ranges_asked(1))
    if (auto b = bounds(range)) resumed[b->second] = b->first;
  for (const auto& range : ranges_asked(0)) {
    auto b = bounds(range);
    ASSERT_TRUE(b) << range;
    ASSERT_TRUE(resumed.contains(b->second)) << range;
    EXPECT_GE(resumed[b->second], b->first) << range;
  }
  expect_nothing_kept();
}

// Over HTTP/2 the ranges are streams of one connection: nginx answers each with its 206.
TEST(RangedOverHttp2, TheRangesShareOneConnection) {
  TempDir tmp, game, kept;
  auto [cert, key] = make_certificate(tmp.path(), "local");
  const std::string name = "models/large.img", content = noise(24 << 20, 7), packed = zstd(content);
  update::Manifest manifest;
  manifest.files[name] = update::Entry{content.size(), sha256_hex(content), packed.size(), "objects"};
  tmp.write("www/" + update::file_request(name, manifest.files[name]), packed);
  Nginx nginx(tmp / "nginx", tmp / "www", cert, key);
  if (!nginx.started()) GTEST_SKIP() << "no nginx here (scripts/setup installs it)";
  Server server(nginx.url(), slurp(cert), kept.path(), kQuick);
  Quiet quiet;
  auto r = server.fetch_all(manifest, {{name}}, game.path(), quiet);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(slurp(game / name), content);
  auto log = nginx.log();
  EXPECT_EQ(log.size(), update::ranges_of(manifest.files[name]));
  for (const auto& l : log) {
    EXPECT_EQ(l.protocol, "HTTP/2.0") << l.path;
    EXPECT_EQ(l.status, "206") << l.path;
    EXPECT_EQ(l.connection, log[0].connection) << l.path << " came over another connection";
  }
}

// Kept bytes that a record names whole but that are not the file's (a disk that lost them) fail
// the file at this start, with every server it has, and are forgotten: nothing of them is
// trusted past the decoder and the digest, and the next start asks for the whole file again.
TEST_F(RangedTest, KeptRangesThatAreNotTheFilesAreForgotten) {
  publish(0);
  publish(1);
  servers[0].start();
  servers[1].start();
  const std::string digest = sha256_hex(files[kLarge]);
  for (size_t mirrors : {1, 2}) {
    SCOPED_TRACE(mirrors);
    TempDir into;
    Server server(bases(mirrors), {}, kept.path(), kQuick);
    auto m = server.manifest(signer.key());
    ASSERT_TRUE(m) << m.error().text();
    const update::Entry& entry = m->files.at(kLarge);
    size_t ranges = update::ranges_of(entry);
    // The record as a run killed before the last range would leave it, over bytes of zeros.
    spit(kept_ranged_file(kept.path(), digest), std::string(entry.packed, '\0'));
    spit(kept_ranges_record(kept.path(), digest), std::to_string(entry.packed) + " " +
                                                      std::to_string(kRangeSize) + "\n" +
                                                      std::string(ranges - 1, '1') + "0");
    Quiet quiet;
    auto r = server.fetch_all(*m, wanted(), into.path(), quiet);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find(kLarge), std::string::npos) << r.error().text();
    EXPECT_FALSE(fs::exists(into / kLarge));
    EXPECT_EQ(temporaries(into.path()), std::vector<std::string>{});
    expect_nothing_kept();

    for (auto& s : servers) s.clear_requests();
    r = server.fetch_all(*m, wanted(), into.path(), quiet);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(into / kLarge), files[kLarge]);
    size_t asked = 0;
    for (size_t s = 0; s < mirrors; ++s) asked += ranges_asked(s).size();
    EXPECT_EQ(asked, ranges);
    for (auto& s : servers) s.clear_requests();
  }
}
