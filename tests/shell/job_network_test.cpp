// A network that goes away in the middle of an install and comes back: the start waits for it,
// says so under the bar, and goes on from the bytes it has; one that does not come back in time
// ends the start as any failure of the servers does. The network is a relay in front of the test
// server, taken away and given back on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "job_fixture.h"
#include "temporary.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kWaiting = "Нет связи с сервером, жду… ";
const std::string kBig = "models/big.bin";
// A file that takes a couple of seconds over the server's rate, so that the network can go in
// the middle of it, and a few small ones beside it.
const Files kRelease{{"drovask-client", "client 1"}, {kBig, noise(2 << 20, 7)}, {"models/a.dff", "a 1"}};
const Files kNext{{"drovask-client", "client 2"}, {kBig, noise(2 << 20, 8)}, {"models/a.dff", "a 1"}};
constexpr std::uint64_t kRate = 1 << 20;            // bytes a second of the big file
constexpr std::uint64_t kBeforeTheCut = 256 << 10;  // of its bytes, sent before the network goes

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Whether `holds` comes true within a bound far beyond what any step here takes.
bool soon(const std::function<bool()>& holds) {
  for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (holds()) return true;
  return false;
}

class NetworkJobTest : public JobFixture {
 protected:
  NetworkJobTest() {
    http.start();
    relay = std::make_unique<Relay>(port_of(http.url()));
    settings.download_url = relay->url("/game");
    settings.timing = kQuick;
    settings.timing.network_pause = 50ms;
  }
  ~NetworkJobTest() override {
    if (job.joinable()) job.join();
  }

  std::string object(const std::string& content) const {
    return TestServer::object_of("/game/macos", content);
  }

  void publish(const Files& files, std::uint64_t serial) {
    http.publish_objects("/game/macos", files, signer, serial);
    http.answer(object(files.at(kBig)), {{.rate = kRate}});
  }

  // Starts a job on a thread of its own, as the worker would.
  void start() {
    auto [tx, new_rx] = shell::make_channel<shell::Progress>();
    rx = std::make_unique<shell::ProgressReceiver>(std::move(new_rx));
    messages.clear();
    ended = false;
    job = std::thread([this, tx = std::move(tx)]() mutable { shell::run_job(settings, sa, std::move(tx)); });
  }

  // Whether the job sends a message that `holds` of before it ends (its messages kept).
  bool sends(const std::function<bool(const Seen&)>& holds) {
    size_t looked = 0;
    return soon([&] {
             for (auto& m : drain(*rx)) {
               ended = ended || m.kind != "Status";
               messages.push_back(std::move(m));
             }
             for (; looked < messages.size(); ++looked)
               if (holds(messages[looked])) return true;
             return ended;
           }) &&
           !ended;
  }

  // Waits for the job's end; every message it sent.
  std::vector<Seen> finish() {
    job.join();
    auto rest = drain(*rx);
    messages.insert(messages.end(), rest.begin(), rest.end());
    return messages;
  }

  static bool waiting(const Seen& m) { return m.kind == "Status" && m.detail.starts_with(kWaiting); }

  // The requests of the big file's object.
  std::vector<Logged> asked_for(const std::string& content) {
    std::vector<Logged> out;
    for (auto& l : http.log())
      if (l.path == object(content)) out.push_back(std::move(l));
    return out;
  }

  std::unique_ptr<Relay> relay;
  std::thread job;
  std::unique_ptr<shell::ProgressReceiver> rx;
  std::vector<Seen> messages;
  bool ended = false;
};

// The network goes for a few seconds, in the middle of a first install or before its manifest,
// and comes back on the same port: the install completes whole in the same start, the line
// under the bar says that it waits, and the bytes had before the cut are not asked for again.
TEST_F(NetworkJobTest, AnInstallWaitsForTheNetworkAndGoesOnFromTheBytesItHas) {
  settings.timing.network_wait = 60s;
  const struct {
    const char* name;
    Relay::Gone how;
    bool mid_install;  // else gone before the start
  } cases[] = {
      {"refused in the middle of the big file", Relay::Gone::kRefused, true},
      {"every connection dropped in the middle of the big file", Relay::Gone::kDropped, true},
      {"refused before the manifest", Relay::Gone::kRefused, false},
      {"every connection dropped before the manifest", Relay::Gone::kDropped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "home");
    relay->up();
    http.clear_requests();
    publish(kRelease, 1);
    const std::string big = kRelease.at(kBig);
    if (!c.mid_install) relay->down(c.how);
    start();
    if (c.mid_install) {
      ASSERT_TRUE(soon([&] { return http.sent(object(big)) >= kBeforeTheCut; }));
      relay->down(c.how);
    }
    ASSERT_TRUE(sends(waiting));
    // The line says how long it has waited, in minutes and seconds, under the step it waits in.
    const Seen& first = *std::find_if(messages.begin(), messages.end(), waiting);
    EXPECT_EQ(first.detail, kWaiting + "0:00");
    EXPECT_EQ(first.text, c.mid_install ? "Скачиваю " + kBig : kChecking.text);
    relay->up();
    auto got = finish();
    EXPECT_EQ(got.back(), kReady);
    EXPECT_EQ(files_below(game()), digests(kRelease));
    auto asked = asked_for(big);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.front().range, "");
    if (c.mid_install) {
      // Asked once whole, then only for the rest, from where the bytes that came stop (a busy
      // machine may see a try stall on the way and ask again, each time from further on).
      ASSERT_GE(asked.size(), 2u);
      std::uint64_t before = 0, sent = asked[0].sent;
      for (size_t i = 1; i < asked.size(); ++i) {
        std::uint64_t from = std::stoull(asked[i].range.substr(asked[i].range.find('=') + 1));
        EXPECT_GT(from, 0u);
        EXPECT_GE(from, before);
        EXPECT_LE(from, sent);
        before = from;
        sent = from + asked[i].sent;
      }
    } else {
      EXPECT_EQ(asked.size(), 1u);
    }
  }
}

// A network that does not come back within `Timing::network_wait` ends the start as today: the
// error screen with the network's failure for a first install; "Играть" with it for a player who
// has the installed release whole.
TEST_F(NetworkJobTest, ANetworkThatDoesNotComeBackInTimeEndsTheStartWithItsFailure) {
  settings.timing.network_wait = 1s;
  const struct {
    const char* name;
    Relay::Gone how;
    bool installed;       // the release before is installed whole
    const char* failure;  // the network's, as the HTTP client tells it
  } cases[] = {
      {"refused, a first install", Relay::Gone::kRefused, false, "Couldn't connect to server"},
      {"dropped, a first install", Relay::Gone::kDropped, false, "Connection reset by peer"},
      {"refused, a release installed", Relay::Gone::kRefused, true, "Couldn't connect to server"},
      {"dropped, a release installed", Relay::Gone::kDropped, true, "Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "home");
    relay->up();
    const Files& wanted = c.installed ? kNext : kRelease;
    if (c.installed) {
      publish(kRelease, 1);
      start();
      ASSERT_EQ(finish().back(), kReady);
    }
    http.clear_requests();
    publish(wanted, c.installed ? 2 : 1);
    start();
    ASSERT_TRUE(soon([&] { return http.sent(object(wanted.at(kBig))) >= kBeforeTheCut; }));
    relay->down(c.how);
    auto got = finish();
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), waiting));
    EXPECT_TRUE(got.back().text.ends_with(c.failure)) << got.back().text;
    // A refused connection is one a player can tell apart: its hint stands in front.
    std::string hint = c.how == Relay::Gone::kRefused ? "Серверы обновлений недоступны\n" : "";
    std::string why = hint + kBig + ": objects/" + sha256_hex(wanted.at(kBig)) + ".zst: ";
    if (c.installed) {
      EXPECT_EQ(got.back().kind, "Ready");
      EXPECT_TRUE(got.back().text.starts_with("Не удалось обновить: " + why)) << got.back().text;
      // What it verified of the next release waits staged for the next start.
      auto left = files_below(game());
      std::erase_if(left, [](const auto& e) { return is_staged(fs::path(e.first).filename().string()); });
      EXPECT_EQ(left, digests(kRelease));
    } else {
      EXPECT_EQ(got.back().kind, "Failed");
      EXPECT_TRUE(got.back().text.starts_with(why)) << got.back().text;
    }
  }
}

// Over TLS, as every real update server speaks, a network that drops every connection breaks
// the handshake off: that too is the network gone, and a first install waits for it.
TEST_F(NetworkJobTest, OverTlsANetworkThatDropsEveryConnectionIsWaitedFor) {
  settings.timing.network_wait = 60s;
  auto [crt, key] = make_certificate(tmp.path(), "local", "IP:127.0.0.1");
  TestServer https(crt, key);
  https.publish_objects("/game/macos", kRelease, signer, 1);
  https.start();
  Relay tls(port_of(https.url()));
  settings.extra_roots = slurp(crt);
  settings.download_url = "https://127.0.0.1:" + std::to_string(port_of(tls.url())) + "/game";
  tls.down(Relay::Gone::kDropped);
  start();
  ASSERT_TRUE(sends(waiting));
  tls.up();
  EXPECT_EQ(finish().back(), kReady);
  EXPECT_EQ(files_below(game()), digests(kRelease));
}

}  // namespace
