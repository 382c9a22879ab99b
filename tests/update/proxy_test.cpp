// The ways to an update server through proxies: which proxy a try takes and which one the next
// try takes (plain values), and the environment as libcurl reads it.
#include "update/proxy.h"

#include <gtest/gtest.h>

#include <optional>

#include "support.h"

using update::ProxyKind;
using update::Routes;
using update::TransferProxy;
using update::Way;

TEST(ProxyRules, EachWayBecomesTheOptionsOfATryAndTheNextFollowsInOrder) {
  const std::string bypass = "localhost,.corp.example";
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
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (std::string name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      auto given = k.env.find(name);
      env.push_back(std::make_unique<ScopedEnv>(
          name.c_str(), given == k.env.end() ? std::nullopt : std::optional<std::string>(given->second)));
    }
    EXPECT_EQ(update::system_routes(k.url), k.expected) << k.name;
  }
}
