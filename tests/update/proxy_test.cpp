// The ways to an update server through proxies: which proxy a try takes and which one the next
// try takes (plain values), the environment as libcurl reads it, and exchanges through a real
// proxy on 127.0.0.1: plain http forwarded, https tunnelled with CONNECT, a proxy that cannot be
// reached, one that asks for a password.
#include "update/proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "log.h"
#include "support.h"
#include "update/http.h"
#include "update/server.h"

using update::Exchange;
using update::Failure;
using update::Http;
using update::ProxyKind;
using update::Routes;
using update::TransferProxy;
using update::Way;

namespace {

using namespace std::chrono_literals;

// The update server's name in these tests: it resolves nowhere, and the test proxy maps it.
constexpr const char* kHidden = "updates.drovask.invalid";

int port_of(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

}  // namespace

TEST(ProxyRules, EachWayBecomesTheOptionsOfATryAndTheNextFollowsInOrder) {
  const std::string bypass = "localhost,.corp.example";
  // The third way is a default Way, which means straight to the server. It stands in the middle so
  // that the table shows a direct try is followed by the next proxy like any other.
  const Routes routes{.ways = {{.kind = ProxyKind::kHttp,
                                .host = "proxy.example",
                                .port = 3128,
                                .user = "ann",
                                .password = "s3cret"},
                               {.kind = ProxyKind::kSocks5h, .host = "::1", .port = 1080},
                               {},
                               {.kind = ProxyKind::kHttps, .host = "tls.example", .port = 443, .user = "bob"},
                               {.kind = ProxyKind::kSocks4a, .host = "10.0.0.1", .port = 1081}},
                      .bypass = bypass};
  // The expected fields are the proxy's URL, user, password, the bypass list and the name to show
  // for the way. Credentials stand in their own fields and in neither URL, and an IPv6 host gets
  // its brackets back: "::1" with port 1080 becomes "[::1]:1080". Row 5 is one past the last way
  // and comes out as direct, with nothing after it.
  struct {
    size_t way;
    TransferProxy expected;
    std::optional<size_t> next;
  } cases[] = {
      {0, {"http://proxy.example:3128", "ann", "s3cret", bypass, "http://proxy.example:3128"}, 1},
      {1, {"socks5h://[::1]:1080", "", "", bypass, "socks5h://[::1]:1080"}, 2},
      {2, {"", "", "", bypass, "direct"}, 3},
      {3, {"https://tls.example:443", "bob", "", bypass, "https://tls.example:443"}, 4},
      {4, {"socks4a://10.0.0.1:1081", "", "", bypass, "socks4a://10.0.0.1:1081"}, std::nullopt},
      {5, {"", "", "", bypass, "direct"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_proxy(routes, c.way), c.expected) << c.way;
    EXPECT_EQ(next_way(routes, c.way), c.next) << c.way;
  }
  // No way at all is straight, with nothing after it.
  EXPECT_EQ(transfer_proxy(Routes{}, 0), (TransferProxy{"", "", "", "", "direct"}));
  EXPECT_EQ(next_way(Routes{}, 0), std::nullopt);
}

TEST(ProxyRules, AProxyIsReadAsLibcurlReadsOne) {
  // Without a port the result is 1080, or 443 for an https proxy; the scheme's case and a path do
  // not matter. User and password are split at the first plain colon and then decoded, so
  // "u%40x:p%3aw:d%" gives "u@x" and "p:w:d%": the later colon and the lone percent sign stay. An
  // unknown scheme, an empty host, a port above 65535 or with other characters after it, and an
  // open bracket all give no proxy.
  struct {
    const char* text;
    std::optional<Way> expected;
  } cases[] = {
      {"127.0.0.1:3128", Way{ProxyKind::kHttp, "127.0.0.1", 3128}},
      {"http://proxy.example", Way{ProxyKind::kHttp, "proxy.example", 1080}},
      {"HTTPS://proxy.example/", Way{ProxyKind::kHttps, "proxy.example", 443}},
      {"socks://s:1", Way{ProxyKind::kSocks4, "s", 1}},
      {"socks4://s:2", Way{ProxyKind::kSocks4, "s", 2}},
      {"socks4a://s:3", Way{ProxyKind::kSocks4a, "s", 3}},
      {"socks5://s:4", Way{ProxyKind::kSocks5, "s", 4}},
      {"socks5h://u%40x:p%3aw:d%@[::1]:9050", Way{ProxyKind::kSocks5h, "::1", 9050, "u@x", "p:w:d%"}},
      {"http://ann@proxy.example:8080/path", Way{ProxyKind::kHttp, "proxy.example", 8080, "ann", ""}},
      {"ftp://proxy.example:21", std::nullopt},
      {"http://:8080", std::nullopt},
      {"http://proxy.example:65536", std::nullopt},
      {"http://proxy.example:80x", std::nullopt},
      {"http://[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update::parse_proxy(c.text), c.expected) << c.text;
}

TEST(ProxyRules, TheEnvironmentIsReadAsLibcurlReadsIt) {
#ifdef __APPLE__
  GTEST_SKIP() << "a Mac's proxies are those of System Settings";
#endif
  const Way a{ProxyKind::kHttp, "a", 1}, b{ProxyKind::kHttp, "b", 2}, c{ProxyKind::kSocks5h, "c", 3};
  // A variable that is set but empty still ends the search, so an empty https_proxy hides
  // all_proxy and leaves no way. The bypass list is independent of the ways: it is handed on even
  // where no proxy is named.
  struct {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    Routes expected;
  } cases[] = {
      {"https_proxy before all_proxy", {{"https_proxy", "a:1"}, {"all_proxy", "b:2"}}, "https://s/", {{a}}},
      {"lower case before upper", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https://s/", {{a}}},
      {"upper case alone", {{"HTTPS_PROXY", "b:2"}}, "https://s/", {{b}}},
      {"http_proxy", {{"http_proxy", "a:1"}, {"all_proxy", "b:2"}}, "http://127.0.0.1:9/", {{a}}},
      {"never HTTP_PROXY", {{"HTTP_PROXY", "a:1"}}, "http://127.0.0.1:9/", {}},
      {"all_proxy", {{"all_proxy", "socks5h://c:3"}, {"ALL_PROXY", "b:2"}}, "https://s/", {{c}}},
      {"ALL_PROXY", {{"ALL_PROXY", "socks5h://c:3"}}, "https://s/", {{c}}},
      {"set empty is none", {{"https_proxy", ""}, {"all_proxy", "b:2"}}, "https://s/", {}},
      {"the other scheme's", {{"http_proxy", "a:1"}}, "https://s/", {}},
      {"no_proxy handed on",
       {{"https_proxy", "a:1"}, {"no_proxy", ".invalid"}},
       "https://s/",
       {{a}, ".invalid"}},
      {"NO_PROXY", {{"https_proxy", "a:1"}, {"NO_PROXY", "x,y"}}, "https://s/", {{a}, "x,y"}},
      {"no_proxy before NO_PROXY", {{"no_proxy", "x"}, {"NO_PROXY", "y"}}, "https://s/", {{}, "x"}},
      {"a scheme libcurl does not speak", {{"https_proxy", "ftp://a:1"}}, "https://s/", {}},
  };
  for (const auto& k : cases) {
    // The guards are held by pointer, so a growing vector does not move them, and they last until
    // this case has been checked.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // All eight names are set or cleared for each case, or a proxy set on the machine that runs
    // the tests would leak into the result.
    for (std::string name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      auto given = k.env.find(name);
      // A name the case leaves out is passed as nullopt, not as an empty string, because the two
      // mean different things to the reader under test.
      env.push_back(std::make_unique<ScopedEnv>(
          name.c_str(), given == k.env.end() ? std::nullopt : std::optional<std::string>(given->second)));
    }
    EXPECT_EQ(update::system_routes(k.url), k.expected) << k.name;
  }
}

// A server over https under a name that resolves nowhere, one over plain http at a port that
// refuses, and the environment's proxies cleared: each test names the one it means.
class ProxyTest : public ::testing::Test {
 protected:
  // The two bodies differ, so a test can tell from the text alone which server answered.
  ProxyTest() {
    https.put("/x", "secret over https");
    http.put("/x", "secret over http");
    https.start();
    http.start();
  }

  // The body of `base`/x as an exchange of `client` ends, and how it ended.
  struct Collected : update::Recipient {
    // Pieces are appended in the order they come; an exchange may deliver its body in several.
    std::string got;
    std::optional<Exchange> end;
    Result<> body(const update::Reply&, std::string_view piece) override {
      got.append(piece);
      return {};
    }
    // Setting this is what stops the loop in exchange(), so it stays empty for as long as the
    // exchange is under way.
    void ended(Exchange e) override { end = std::move(e); }
  };
  // Starts the exchange and drives the client in slices of 100 ms until `into` has its end. The
  // client reports to `into` by reference, so it has to outlive the exchange.
  void exchange(Http& client, const std::string& base, Collected& into) {
    auto started = client.start(base, {.path = "x", .limit = 1 << 20}, into);
    ASSERT_TRUE(started) << started.error().text();
    // The deadline turns an exchange that does not end into a failed test instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!into.end && std::chrono::steady_clock::now() < deadline) client.run(100ms);
    // A fatal assertion leaves only this function, not the test that called it, so a caller still
    // runs on after a failure here.
    ASSERT_TRUE(into.end) << base;
  }

  // Maps the host and port the proxy is asked for to the local port where the real server listens.
  // The hidden name is listed with 443, the default that https_base URLs without a port imply; the
  // refusing port leads to the plain http server.
  std::map<std::string, int> targets() {
    return {{std::string(kHidden) + ":443", port_of(https.url())},
            {"127.0.0.1:" + std::to_string(refusing.port()), port_of(http.url())}};
  }
  std::string hidden_base() const { return std::string("https://") + kHidden; }
  std::string refused_base() const { return "http://127.0.0.1:" + std::to_string(refusing.port()); }

  // Members are built in the order they are declared, and each of the next ones needs those before
  // it: the folder, the certificate made in it, then the roots and the https server that read the
  // certificate. Keep this order.
  TempDir tmp;
  std::pair<fs::path, fs::path> certificate =
      make_certificate(tmp.path(), "hidden", std::string("DNS:") + kHidden);
  // The server's own certificate serves as the client's root, so the tunnelled https is verified
  // against the hidden name.
  std::string roots = slurp(certificate.first);
  TestServer https{certificate.first, certificate.second};
  TestServer http;
  RefusingPort refusing;
  ScopedEnv env[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt},
                      {"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt},
                      {"all_proxy", std::nullopt},   {"ALL_PROXY", std::nullopt},
                      {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

// Plain http goes to the proxy whole, https in a tunnel; neither server can be had without it.
TEST_F(ProxyTest, HttpIsForwardedAndHttpsTunnelledThroughTheEnvironmentsProxy) {
#ifdef __APPLE__
  GTEST_SKIP() << "a Mac's proxies are those of System Settings";
#endif
  TestProxy proxy(tmp.path(), targets());
  // The request is how the proxy records it: a forwarded one shows the whole URL, while a tunnel
  // shows only host and port with the proxy's answer to CONNECT.
  struct {
    const char* variable;
    std::string base, body, request;
  } cases[] = {
      {"http_proxy", refused_base(), "secret over http", "GET " + refused_base() + "/x forwarded"},
      {"https_proxy", hidden_base(), "secret over https", std::string("CONNECT ") + kHidden + ":443 200"},
  };
  for (const auto& c : cases) {
    // Without the proxy neither server is there.
    EXPECT_FALSE(update::Server(c.base, roots, {}, kQuick).get("x")) << c.base;
    // Set only after the try without a proxy, and before the new Server below, which is to find it
    // in the environment.
    ScopedEnv through(c.variable, proxy.url());
    auto got = update::Server(c.base, roots, {}, kQuick).get("x");
    ASSERT_TRUE(got) << c.base << ": " << got.error().text();
    EXPECT_EQ(*got, c.body);
    EXPECT_EQ(proxy.requests().back(), c.request);
  }
}

// Where the system names several ways, one that cannot be reached gives way to the next; the
// log says which, and once every way failed the exchange fails as the last one did.
TEST_F(ProxyTest, AWayThatCannotBeReachedGivesWayToTheNext) {
  TestProxy proxy(tmp.path(), targets());
  RefusingPort dead;
  // Both ways differ only in the port: nothing accepts connections on the first, and the test
  // proxy listens on the second.
  const Way gone{ProxyKind::kHttp, "127.0.0.1", dead.port()},
      alive{ProxyKind::kHttp, "127.0.0.1", proxy.port()};
  const std::string dead_url = "http://127.0.0.1:" + std::to_string(dead.port());
  // An empty `logged` means the log is not checked. With two failing ways the failure expected is
  // the last one's: a refusing proxy followed by a direct try ends as kNoName, not kNoConnection.
  struct {
    const char* name;
    std::vector<Way> ways;
    Failure failure;  // kNone: the body came
    std::string logged;
  } cases[] = {
      {"a refusing proxy, then one that works",
       {gone, alive},
       Failure::kNone,
       "proxy for " + hidden_base() + ": " + dead_url + " cannot be reached, " + proxy.url() +
           " is tried instead"},
      {"a name that does not resolve straight, then a proxy",
       {Way{}, alive},
       Failure::kNone,
       "proxy for " + hidden_base() + ": direct cannot be reached, " + proxy.url() + " is tried instead"},
      {"a refusing proxy, then a name that does not resolve", {gone, Way{}}, Failure::kNoName, ""},
      {"a refusing proxy alone", {gone}, Failure::kNoConnection, ""},
  };
  for (const auto& c : cases) {
    TempDir logs;
    ASSERT_EQ(open_log(logs.path(), {}), LogOpened::Fresh);
    int asked = 0;
    // Takes the place of the system's own lookup, so this test does not depend on the environment
    // and needs no skip on a Mac. It counts its calls and checks that it is given the server's
    // root URL, not the file's.
    Http client(roots, kQuick, [&](std::string_view url) {
      ++asked;
      EXPECT_EQ(url, hidden_base() + "/") << c.name;
      return Routes{c.ways};
    });
    // Two exchanges on one client, though the ways are asked for once: the count checked below
    // shows that the client keeps its routes between exchanges.
    for (int i = 0; i < 2; ++i) {
      Collected got;
      exchange(client, hidden_base(), got);
      // Checked again because a fatal failure inside exchange() does not end this test, and the
      // lines below dereference the end.
      ASSERT_TRUE(got.end) << c.name;
      EXPECT_EQ(got.end->failure, c.failure)
          << c.name << ": " << (got.end->result ? "" : got.end->result.error().text());
      if (c.failure == Failure::kNone) {
        EXPECT_EQ(got.got, "secret over https") << c.name;
      }
    }
    // The log is closed before it is read. Each case has a folder of its own, so a line found
    // there cannot come from an earlier case.
    close_log();
    EXPECT_EQ(asked, 1) << c.name;
    std::string log = slurp(logs / "launcher.log");
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
    }
  }
}

// A proxy that asks for a password and gets none answers 407, final, in the exchange's status
// whether it tunnels or forwards; given in the proxy's URL, the credentials are taken and
// never logged.
TEST_F(ProxyTest, AProxyThatAsksForAPasswordAnswers407AndTakesTheOneItsUrlGives) {
#ifdef __APPLE__
  GTEST_SKIP() << "a Mac's proxies are those of System Settings";
#endif
  const std::string user = "proxyuser7", password = "pa@ss:w rd";
  TestProxy proxy(tmp.path(), targets(), user + ":" + password);
  // The password's "@", ":" and space are percent-encoded here, or they would be taken for the
  // URL's own separators. The proxy was given the plain form, so the exchange succeeds only if the
  // client decodes it.
  const std::string with_credentials =
      "http://" + user + ":pa%40ss%3Aw%20rd@127.0.0.1:" + std::to_string(proxy.port());
  struct {
    const char* variable;
    std::string base, body;
  } cases[] = {
      {"http_proxy", refused_base(), "secret over http"},
      {"https_proxy", hidden_base(), "secret over https"},
  };
  for (const auto& c : cases) {
    TempDir logs;
    ASSERT_EQ(open_log(logs.path(), {}), LogOpened::Fresh);
    {
      // The inner blocks give each try its own variable and its own client; a client that had
      // already looked up its routes would go on with the URL without credentials.
      ScopedEnv through(c.variable, proxy.url());
      Http client(roots, kQuick);
      Collected refused;
      exchange(client, c.base, refused);
      EXPECT_EQ(refused.end->status, 407) << c.base;
      EXPECT_EQ(refused.end->failure, Failure::kStatus) << c.base;
      // Not transient: trying again would bring the same answer as long as no password is given.
      EXPECT_FALSE(refused.end->transient()) << c.base;
      ASSERT_FALSE(refused.end->result) << c.base;
      EXPECT_EQ(refused.end->result.error().text(), "x: The requested URL returned error: 407") << c.base;
    }
    {
      ScopedEnv through(c.variable, with_credentials);
      Http client(roots, kQuick);
      Collected taken;
      exchange(client, c.base, taken);
      ASSERT_TRUE(taken.end->result) << c.base << ": " << taken.end->result.error().text();
      EXPECT_EQ(taken.got, c.body);
    }
    close_log();
    std::string log = slurp(logs / "launcher.log");
    // The line break is part of what is sought, so the proxy's URL has to end the line, with no
    // credentials in it or after it.
    EXPECT_NE(log.find("proxy for " + c.base + ": " + proxy.url() + "\n"), std::string::npos) << log;
    // The password is sought by its beginning, both plain and encoded, which finds it whole or cut
    // short in either form.
    for (const std::string& secret : {user, std::string("pa@ss"), std::string("pa%40ss")})
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}
