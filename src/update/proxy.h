// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// How the update client reaches a server: straight, or through the proxies the system names for
// its URL, in the system's order. `system_routes` is the system's answer, one file a platform:
// on macOS the system's own resolver over what System Settings hold (proxy_mac.cpp: the
// proxies of each kind, the bypass list, a proxy auto-configuration script or its discovery),
// elsewhere the environment as libcurl reads it (proxy_env.cpp: http_proxy, https_proxy,
// all_proxy, no_proxy). The rest is plain values: which proxy one try takes, which one the next
// try takes when a proxy cannot be reached, and how a proxy is named in the log, its
// credentials never. Used on the thread of the Http that asks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// The kinds libcurl speaks, each by its proxy URL scheme. The "a" and "h" forms hand the
// server's name to the proxy to resolve; the others resolve it here first.
enum class ProxyKind { kDirect, kHttp, kHttps, kSocks4, kSocks4a, kSocks5, kSocks5h };

// One way to a server.
struct Way {
  ProxyKind kind = ProxyKind::kDirect;
  std::string host{};  // a name or an address; an IPv6 address without its brackets
  int port = 0;
  // Given to a proxy that asks for them; never logged.
  std::string user{}, password{};

  bool operator==(const Way&) const = default;
};

// The system's ways to one URL.
struct Routes {
  std::vector<Way> ways{};  // in the order to try them; none is straight
  // Hosts reached straight whichever way is tried, in libcurl's no_proxy form: the
  // environment's no_proxy, which libcurl applies host by host itself. Empty where the system
  // applied its own bypass rules to `ways` already.
  std::string bypass{};

  bool operator==(const Routes&) const = default;
};

// The system's routes to `url`. Never fails: settings that cannot be read or run are logged
// and leave the way straight. May wait for a proxy auto-configuration script, kProxyScriptWait
// at most.
Routes system_routes(std::string_view url);

// Who answers the routes to a URL: the system, or a test.
using ProxyLookup = std::function<Routes(std::string_view url)>;

// What one try hands libcurl.
struct TransferProxy {
  std::string proxy;           // a proxy URL without credentials, "scheme://host:port"; "" is straight
  std::string user, password;  // for the proxy, when not empty
  std::string bypass;          // libcurl's no_proxy list
  std::string shown;           // how the log names the way: `proxy`, or "direct"

  bool operator==(const TransferProxy&) const = default;
};

// The options of a try that takes way `way` of `routes`; one past the last, or any way of none,
// is straight.
TransferProxy transfer_proxy(const Routes& routes, size_t way);

// The way a try takes after way `way` could not be reached, or none when it was the last.
std::optional<size_t> next_way(const Routes& routes, size_t way);

// A proxy as libcurl reads one from the environment: "[scheme://][user[:password]@]host[:port][/]",
// the scheme "http" when none is given ("socks" is SOCKS4), the credentials percent-decoded, the
// port libcurl's default when none is given (443 for https, else 1080). None for a scheme
// libcurl does not speak or a text that names no host.
std::optional<Way> parse_proxy(std::string_view text);

}  // namespace update
