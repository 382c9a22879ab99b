// A whole start on a network that reaches the update server only through a proxy: the server's
// name resolves nowhere but at the proxy, which the environment names, and the release installs
// whole through it; a proxy that asks for a password the player did not give ends the start.
#include <gtest/gtest.h>

#include "job_fixture.h"
#include "log.h"

namespace {

// Resolves nowhere; the test proxy maps it to the test server.
constexpr const char* kHidden = "updates.drovask.invalid";

const std::map<std::string, std::string> kRelease{{"drovask-client", "client"}, {"models/a.dff", "a model"}};

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

class ProxyJobTest : public JobFixture {
 protected:
  ProxyJobTest() {
    https.publish("/game/macos", kRelease, signer, 1);
    http.publish("/game/macos", kRelease, signer, 1);
    https.start();
    http.start();
    settings.extra_roots = slurp(certificate.first);
    settings.timing = kQuick;
  }

  std::vector<Seen> run() {
    auto [tx, rx] = shell::make_channel<shell::Progress>();
    shell::run_job(settings, sa, std::move(tx));
    return drain(rx);
  }

  std::map<std::string, int> targets() {
    return {{std::string(kHidden) + ":443", port_of(https.url())},
            {"127.0.0.1:" + std::to_string(refusing.port()), port_of(http.url())}};
  }

  std::pair<fs::path, fs::path> certificate =
      make_certificate(tmp.path(), "hidden", std::string("DNS:") + kHidden);
  TestServer https{certificate.first, certificate.second};
  RefusingPort refusing;  // where the plain http server seems to be, straight
  ScopedEnv cleared[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                          {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

}  // namespace

TEST_F(ProxyJobTest, AReleaseInstallsWholeThroughTheProxyItsPasswordNeverLogged) {
#ifdef __APPLE__
  GTEST_SKIP() << "a Mac's proxies are those of System Settings";
#endif
  const std::string user = "player3", password = "pa@ss word";
  TestProxy proxy(tmp.path(), targets(), user + ":" + password);
  const std::string credentials = user + ":pa%40ss%20word@";
  const std::string port = std::to_string(proxy.port());
  struct {
    const char* name;
    const char* variable;
    std::string base, request;
  } cases[] = {
      {"https through a tunnel", "https_proxy", std::string("https://") + kHidden + "/game",
       std::string("CONNECT ") + kHidden + ":443 200"},
      {"plain http forwarded", "http_proxy", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/game",
       "GET http://127.0.0.1:" + std::to_string(refusing.port()) + "/game/macos/"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "home");
    settings.download_url = c.base;
    ScopedEnv through(c.variable, "http://" + credentials + "127.0.0.1:" + port);
    ASSERT_EQ(open_log(*log_dir(), std::vector<std::string>{"a test run"}), LogOpened::Fresh);
    auto got = run();
    close_log();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), kReady) << c.name;
    for (const auto& [name, content] : kRelease)
      EXPECT_EQ(slurp(game() / name), content) << c.name << ": " << name;
    auto requests = proxy.requests();
    ASSERT_FALSE(requests.empty()) << c.name;
    EXPECT_TRUE(requests.back().starts_with(c.request)) << c.name << ": " << requests.back();
    std::string log = slurp(*log_dir() / "launcher.log");
    EXPECT_NE(log.find("proxy for " + c.base + "/macos: http://127.0.0.1:" + port + "\n"), std::string::npos)
        << c.name << "\n"
        << log;
    for (const std::string& secret : {user, std::string("pa@ss"), std::string("pa%40ss")})
      EXPECT_EQ(log.find(secret), std::string::npos) << c.name << ": " << secret << "\n" << log;
  }
}

// The proxy's 407 is final: the start ends with it at the manifest, nothing installed.
TEST_F(ProxyJobTest, AProxyThatAsksForAPasswordNotGivenEndsTheStart) {
#ifdef __APPLE__
  GTEST_SKIP() << "a Mac's proxies are those of System Settings";
#endif
  TestProxy proxy(tmp.path(), targets(), "player3:secret");
  settings.download_url = std::string("https://") + kHidden + "/game";
  ScopedEnv through("https_proxy", proxy.url());
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(),
            (Seen{"Failed",
                  "Прокси-сервер просит пароль\nmanifest.json: The requested URL returned error: 407", 0}));
  EXPECT_EQ(proxy.requests(), std::vector<std::string>{std::string("CONNECT ") + kHidden + ":443 407"});
  EXPECT_FALSE(fs::exists(game() / "drovask-client"));
}

// Behind a proxy named by its host, a network that is gone shows as the proxy's name resolving
// nowhere: a first install waits for the network as it does straight, and ends with the hint a
// name that resolves nowhere has.
TEST_F(ProxyJobTest, AProxyWhoseNameResolvesNowhereIsWaitedForAsTheNetworkIs) {
#ifdef __APPLE__
  GTEST_SKIP() << "a Mac's proxies are those of System Settings";
#endif
  settings.download_url = std::string("https://") + kHidden + "/game";
  settings.timing.network_wait = std::chrono::seconds(1);
  settings.timing.network_pause = std::chrono::milliseconds(50);
  // Under .invalid, and with a first label longer than DNS allows: the lookup fails on this
  // machine, no query goes out.
  ScopedEnv through("https_proxy", "http://" + std::string(64, 'n') + ".invalid:3128");
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Seen& m) {
    return m.kind == "Status" && m.detail.starts_with("Нет связи с сервером, жду… ");
  }));
  EXPECT_EQ(got.back().kind, "Failed");
  EXPECT_TRUE(got.back().text.starts_with("Имя сервера не найдено: есть ли интернет?\nmanifest.json: "))
      << got.back().text;
}
