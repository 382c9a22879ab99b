/*
 * Reads a proxy's text into a Way, and turns a Way back into the strings one try hands libcurl.
 * parse_proxy finds the kind in kSchemes and transfer_proxy writes its URL from the same table, so
 * both directions share one set of schemes. A try names its way by an index into the ways of a
 * Routes, and next_way gives the following index until the list ends. Nothing here keeps state
 * between calls.
 */
#include "update/proxy.h"

#include <array>
#include <charconv>
#include <utility>

namespace update {

namespace {

// Each kind by libcurl's scheme for it; "socks" is libcurl's other name for SOCKS4.
constexpr std::array<std::pair<std::string_view, ProxyKind>, 7> kSchemes{{
    {"http", ProxyKind::kHttp},
    {"https", ProxyKind::kHttps},
    {"socks4", ProxyKind::kSocks4},
    {"socks", ProxyKind::kSocks4},
    {"socks4a", ProxyKind::kSocks4a},
    {"socks5", ProxyKind::kSocks5},
    {"socks5h", ProxyKind::kSocks5h},
}};

// libcurl's ports for a proxy URL that names none.
constexpr int kHttpsProxyPort = 443;
constexpr int kOtherProxyPort = 1080;
constexpr int kHighestPort = 65535;

std::string_view scheme_of(ProxyKind kind) {
  // The first row of a kind wins, so kSocks4 is written "socks4" and not "socks": the order of the
  // rows matters.
  for (const auto& [scheme, each] : kSchemes)
    if (each == kind) return scheme;
  return {};
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<ProxyKind> kind_of(std::string_view scheme) {
  for (const auto& [name, kind] : kSchemes) {
    if (name.size() != scheme.size()) continue;
    bool same = true;
    // Only the given scheme is lowered, so the names in kSchemes must stay in lower case.
    for (size_t i = 0; i < name.size() && same; ++i) same = lower(scheme[i]) == name[i];
    if (same) return kind;
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "%XX" as its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    int high = 0, low = 0;
    if (text[i] == '%' && i + 2 < text.size() && (high = hex_value(text[i + 1])) >= 0 &&
        (low = hex_value(text[i + 2])) >= 0) {
      // "p%40s" becomes "p@s": 4 * 16 + 0 is 64, the byte of "@".
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

TransferProxy transfer_proxy(const Routes& routes, size_t way) {
  TransferProxy out{.proxy = "", .user = "", .password = "", .bypass = routes.bypass, .shown = "direct"};
  if (way >= routes.ways.size() || routes.ways[way].kind == ProxyKind::kDirect) return out;
  const Way& w = routes.ways[way];
  bool v6 = w.host.find(':') != std::string::npos;
  out.proxy = std::string(scheme_of(w.kind)) + "://" + (v6 ? "[" + w.host + "]" : w.host) + ":" +
              std::to_string(w.port);
  out.user = w.user;
  out.password = w.password;
  out.shown = out.proxy;
  return out;
}

std::optional<size_t> next_way(const Routes& routes, size_t way) {
  if (way + 1 < routes.ways.size()) return way + 1;
  return std::nullopt;
}

std::optional<Way> parse_proxy(std::string_view text) {
  Way way{.kind = ProxyKind::kHttp};
  if (size_t end = text.find("://"); end != std::string_view::npos) {
    auto kind = kind_of(text.substr(0, end));
    if (!kind) return std::nullopt;
    way.kind = *kind;
    text.remove_prefix(end + 3);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  // The last "@" ends the credentials, so a password may hold one unencoded.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = authority.substr(0, at);
    // Split before decoding, so a "%3A" in the user name becomes a colon there and does not start
    // the password.
    size_t colon = credentials.find(':');
    way.user = percent_decoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) way.password = percent_decoded(credentials.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    way.host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
  } else {
    size_t colon = authority.find(':');
    way.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (way.host.empty()) return std::nullopt;
  // A colon with nothing after it, as in "host:", also gets the default port.
  if (port.empty()) {
    way.port = way.kind == ProxyKind::kHttps ? kHttpsProxyPort : kOtherProxyPort;
  } else {
    // from_chars stops at the first character that is no digit, so the whole text must be
    // consumed: "80x" is refused, as are 0 and 65536.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), way.port);
    if (ec != std::errc() || end != port.data() + port.size() || way.port < 1 || way.port > kHighestPort)
      return std::nullopt;
  }
  return way;
}

}  // namespace update
