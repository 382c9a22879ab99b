// The environment's proxies, read as libcurl reads them when left to itself: for a URL of scheme
// S, S_proxy (lower case; upper case too, but for http, where an upper-case HTTP_PROXY may be a
// web server's CGI header), else all_proxy or ALL_PROXY, the first that is set winning, empty
// meaning none; and no_proxy or NO_PROXY, whose rule libcurl applies itself.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "update/proxy.h"

namespace update {

namespace {

// The variable's value, when it is set.
std::optional<std::string_view> variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string_view(value);
}

std::string in_case(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Routes system_routes(std::string_view url) {
  Routes routes;
  if (auto bypass = variable("no_proxy")) routes.bypass = *bypass;
  else if (auto other = variable("NO_PROXY")) routes.bypass = *other;

  std::string scheme = in_case(std::string(url.substr(0, url.find("://"))), false);
  std::vector<std::string> names{scheme + "_proxy"};
  if (scheme != "http") names.push_back(in_case(names.front(), true));
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  for (const std::string& name : names) {
    auto value = variable(name);
    if (!value) continue;
    if (value->empty()) break;
    if (auto way = parse_proxy(*value)) routes.ways.push_back(std::move(*way));
    // Its value is not logged: it may hold a password.
    else log_line("proxy: " + name + " names no proxy that libcurl speaks; going direct");
    break;
  }
  return routes;
}

}  // namespace update
