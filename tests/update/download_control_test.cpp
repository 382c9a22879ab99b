// The player's pause and speed limit against real servers: while paused nothing is asked and no
// body byte is sent, and the download then ends whole; with a limit, the bytes that all
// transfers of every server take together stay within it, also when it changes under way.
#include "update/download_control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "support.h"
#include "update/http.h"
#include "update/server.h"

using update::DownloadControl;
using update::Entry;
using update::Exchange;
using update::Http;
using update::Manifest;
using update::Server;
using update::Step;
using update::Timing;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes done of every file under way, as the transfers tell them on their thread.
struct Done final : update::Watcher {
  std::mutex mutex;
  std::map<size_t, std::uint64_t> done;
  void progress(size_t i, std::uint64_t bytes) override {
    std::lock_guard lock(mutex);
    done[i] = bytes;
  }
  // A try that failed (a stall, a cut) and was made again.
  std::atomic<bool> retried = false;
  void retrying(size_t, const Error&, update::Failure) override { retried = true; }
  std::uint64_t sum() {
    std::lock_guard lock(mutex);
    std::uint64_t n = 0;
    for (const auto& [i, bytes] : done) n += bytes;
    return n;
  }
};

// One body brought by an Http exchange, each piece with the moment it came.
struct Timed final : update::Recipient {
  std::string got;
  std::vector<std::pair<Clock::time_point, size_t>> pieces;
  std::optional<Exchange> end;
  Result<> body(const update::Reply&, std::string_view piece) override {
    got.append(piece);
    pieces.emplace_back(Clock::now(), piece.size());
    return {};
  }
  void ended(Exchange e) override { end = std::move(e); }
};

// The most bytes that the pieces of all `bodies` together brought within any `span`.
std::uint64_t most_within(const std::deque<Timed>& bodies, Clock::duration span) {
  std::vector<std::pair<Clock::time_point, size_t>> all;
  for (const Timed& b : bodies) all.insert(all.end(), b.pieces.begin(), b.pieces.end());
  std::sort(all.begin(), all.end());
  std::uint64_t most = 0, sum = 0;
  for (size_t from = 0, to = 0; from < all.size(); sum -= all[from++].second) {
    while (to < all.size() && all[to].first - all[from].first < span) sum += all[to++].second;
    most = std::max(most, sum);
  }
  return most;
}

// The bytes that the pieces of all `bodies` brought between `from` and `to`.
std::uint64_t brought(const std::deque<Timed>& bodies, Clock::time_point from, Clock::time_point to) {
  std::uint64_t sum = 0;
  for (const Timed& b : bodies)
    for (const auto& [at, size] : b.pieces)
      if (at >= from && at < to) sum += size;
  return sum;
}

// The tests of the limit's sums: a stall, which a loaded machine may make of a server's thread
// left waiting, would end the bodies early and measure nothing.
const Timing kSteady = [] {
  Timing t = kQuick;
  t.stall = std::chrono::seconds(30);
  return t;
}();

class DownloadControlTest : public ::testing::Test {
 protected:
  // `per_server` bodies of `size` bytes at each of two servers, every answer at most `rate`
  // bytes a second (0: as fast as it goes), all asked of `http` at once.
  void start_bodies(Http& http, int per_server, size_t size, std::uint64_t rate) {
    for (size_t s = 0; s < 2; ++s) {
      for (int i = 0; i < per_server; ++i) {
        std::string path = "b" + std::to_string(i);
        servers[s].put("/" + path, noise(size, static_cast<unsigned>(10 * s + i)));
        servers[s].answer("/" + path, {{.rate = rate}});
      }
      servers[s].start();
    }
    for (size_t s = 0; s < 2; ++s)
      for (int i = 0; i < per_server; ++i) {
        Timed& into = bodies.emplace_back();
        std::string path = "b" + std::to_string(i);
        auto started = http.start(servers[s].url(), {.path = path, .limit = size}, into);
        ASSERT_TRUE(started) << started.error().text();
        expected.push_back(noise(size, static_cast<unsigned>(10 * s + i)));
      }
  }
  // Runs `http` until every body ended (a minute at most) or `until` comes.
  void run(Http& http, std::optional<Clock::time_point> until = std::nullopt) {
    auto deadline = Clock::now() + 60s;
    auto all_ended = [&] {
      return std::all_of(bodies.begin(), bodies.end(), [](const Timed& b) { return b.end.has_value(); });
    };
    while (!all_ended() && Clock::now() < deadline && (!until || Clock::now() < *until)) http.run(50ms);
  }
  void expect_whole() {
    ASSERT_EQ(bodies.size(), expected.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
      ASSERT_TRUE(bodies[i].end) << i;
      EXPECT_TRUE(bodies[i].end->result) << bodies[i].end->result.error().text();
      EXPECT_TRUE(bodies[i].got == expected[i]) << i;
    }
  }

  TestServer servers[2];
  DownloadControl control;
  std::deque<Timed> bodies;
  std::vector<std::string> expected;
};

}  // namespace

// The sum over two servers and six connections is held, over every 10 s of the download.
TEST_F(DownloadControlTest, ALimitHoldsTheSumOfEveryTransferOfEveryServer) {
  constexpr std::uint64_t kLimit = 1 << 20;
  control.limit = kLimit;
  Http http({}, kSteady);
  http.control(&control);
  start_bodies(http, 3, 2 << 20, 0);
  run(http);
  expect_whole();
  EXPECT_LE(most_within(bodies, 10s), kLimit * 11 + update::kLimitBurst);
}

TEST_F(DownloadControlTest, ALimitChangedUnderWayTakesEffect) {
  constexpr std::uint64_t kLimit = 512 << 10;
  Http http({}, kSteady);
  http.control(&control);
  // About 4 MB a second together, unlimited.
  start_bodies(http, 2, 3 << 20, 1'000'000);
  run(http, Clock::now() + 500ms);
  control.limit = kLimit;
  // Within two seconds it holds, then for three seconds at least.
  auto from = Clock::now() + 2s, to = from + 3s;
  run(http, to);
  ASSERT_FALSE(bodies[0].end) << "the bodies came before the limit could be seen at work: "
                              << (bodies[0].end->result ? "whole" : bodies[0].end->result.error().text());
  EXPECT_LE(brought(bodies, from, to), kLimit * 3 * 11 / 10 + update::kLimitBurst);
  control.limit = 0;
  run(http);
  expect_whole();
}

// A download held to its limit is no stall, even where the floor is above the limit.
TEST_F(DownloadControlTest, ADownloadHeldToItsLimitIsNoStall) {
  Timing timing = kQuick;
  timing.stall_floor = 1 << 20;  // in a second: more than the limit lets come
  control.limit = 256 << 10;
  Http http({}, timing);
  http.control(&control);
  start_bodies(http, 1, 600 << 10, 0);
  run(http);
  expect_whole();
}

// While paused, no request goes out and no body byte is sent, for longer than a stall takes;
// the download then goes on from the bytes it has, at both servers, and ends whole.
TEST_F(DownloadControlTest, APauseSendsNothingAndTheDownloadThenEndsWhole) {
  Signer signer;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 3; ++i) files["models/f" + std::to_string(i) + ".dff"] = noise(3 << 19, i);
  for (auto& s : servers) {
    // A send buffer of its own size: one that the system grows would take in whole files,
    // the player's pause or not.
    s.raw().set_socket_options([](int sock) {
      httplib::default_socket_options(sock);
      int size = 32 << 10;
      ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    });
    s.publish("/game/macos", files, signer, 2);
    for (const auto& [name, content] : files)
      s.answer("/game/macos/files/" + name + ".zst", {{.rate = 200'000}});
    s.start();
  }
  TempDir game, kept;
  Server server({servers[0].url("/game/macos"), servers[1].url("/game/macos")}, {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  server.control(&control);
  std::vector<Step> wanted;
  for (const auto& [name, content] : files) wanted.push_back({name});
  auto sent = [&] {
    std::uint64_t n = 0;
    for (auto& s : servers)
      for (const auto& l : s.log()) n += l.sent;
    return n;
  };
  auto asked = [&] { return servers[0].log().size() + servers[1].log().size(); };
  auto manifests = [&] {
    size_t n = 0;
    for (auto& s : servers)
      for (const auto& l : s.log()) n += l.path.ends_with("/manifest.json");
    return n;
  };
  size_t asked_for_manifests = manifests();

  Result<> done = fail("not run");
  Done watcher;
  std::thread job([&] { done = server.fetch_all(*m, wanted, game.path(), watcher, 4); });
  auto deadline = Clock::now() + 30s;
  while (sent() < (200 << 10) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  control.paused = true;
  std::this_thread::sleep_for(1s);
  // The bytes already on their way fill the sockets' buffers, and then the servers can send
  // no more: within ten seconds nothing moves for half a second.
  std::uint64_t before = sent();
  for (auto settled = Clock::now() + 10s; Clock::now() < settled;) {
    std::this_thread::sleep_for(500ms);
    if (sent() == before) break;
    before = sent();
  }
  std::uint64_t taken = watcher.sum();
  size_t requests = asked();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(watcher.sum(), taken) << "body bytes were taken while paused";
  EXPECT_EQ(sent(), before) << "body bytes were sent while paused";
  EXPECT_LT(before, 3u * (3 << 19)) << "the download ended before the pause could be seen";
  EXPECT_EQ(asked(), requests) << "a request went out while paused";
  control.paused = false;
  job.join();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_FALSE(watcher.retried) << "the pause was taken for a stall";
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
  EXPECT_EQ(manifests(), asked_for_manifests) << "the manifests were asked for again";
}

// Over HTTP/2 every file is a stream of one connection: the pause holds each stream, and the
// limit the streams' sum, as they do over connections of their own.
TEST(DownloadControlOverHttp2, APauseAndALimitHoldTheStreamsOfOneConnection) {
  constexpr std::uint64_t kLimit = 1 << 20;
  TempDir tmp, game, kept;
  auto [cert, key] = make_certificate(tmp.path(), "local");
  Manifest manifest;
  std::vector<Step> wanted;
  std::map<std::string, std::string> files;
  for (int i = 0; i < 3; ++i) {
    std::string name = "models/file" + std::to_string(i) + ".dff";
    files[name] = noise(2 << 20, i);
    tmp.write("www/files/" + name + ".zst", zstd(files[name]));
    manifest.files[name] = Entry{files[name].size(), sha256_hex(files[name]), 0};
    wanted.push_back({name});
  }
  Nginx nginx(tmp / "nginx", tmp / "www", cert, key);
  if (!nginx.started()) GTEST_SKIP() << "no nginx here (scripts/setup installs it)";
  DownloadControl control;
  control.limit = kLimit;
  Server server(nginx.url(), slurp(cert), kept.path(), kQuick);
  server.control(&control);

  // Each file's progress as it comes, with the moment: what the transfers took of the streams.
  struct Taken final : update::Watcher {
    std::mutex mutex;
    std::map<size_t, std::uint64_t> done;
    std::deque<Timed> pieces{1};
    std::uint64_t sum() {
      std::lock_guard lock(mutex);
      std::uint64_t n = 0;
      for (const auto& [i, bytes] : done) n += bytes;
      return n;
    }
    void progress(size_t i, std::uint64_t bytes) override {
      std::lock_guard lock(mutex);
      if (bytes > done[i]) pieces[0].pieces.emplace_back(Clock::now(), bytes - done[i]);
      done[i] = bytes;
    }
    std::atomic<int> ended = 0;
    void finished(size_t) override { ++ended; }
  } taken;
  Result<> done = fail("not run");
  std::thread job([&] { done = server.fetch_all(manifest, wanted, game.path(), taken); });
  // Held to the limit, half a MiB comes in half a second, spread over the three: none has ended.
  for (auto deadline = Clock::now() + 30s;
       taken.sum() < (512 << 10) && taken.ended == 0 && Clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  control.paused = true;
  EXPECT_EQ(taken.ended, 0) << "a file came whole before half a MiB of all: the limit did not hold";
  EXPECT_GE(taken.sum(), 512u << 10) << "the download did not start";
  // Within a tick or so the transfers see it: then nothing moves for half a second.
  std::uint64_t before = taken.sum();
  for (auto settled = Clock::now() + 10s; Clock::now() < settled;) {
    std::this_thread::sleep_for(500ms);
    if (taken.sum() == before) break;
    before = taken.sum();
  }
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(taken.sum(), before) << "body bytes were taken while paused";
  EXPECT_EQ(taken.ended, 0) << "a file ended while paused";
  control.paused = false;
  job.join();
  ASSERT_TRUE(done) << done.error().text();
  for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
  std::lock_guard lock(taken.mutex);
  EXPECT_LE(most_within(taken.pieces, 5s), kLimit * 5 * 11 / 10 + update::kLimitBurst);
  for (const auto& l : nginx.log()) EXPECT_EQ(l.protocol, "HTTP/2.0") << l.path;
}
