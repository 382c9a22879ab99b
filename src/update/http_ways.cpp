// The ways to each server: the routes the system names for it (proxy.h), asked once, and the
// next way for an exchange whose way could not be reached.
#include <curl/curl.h>

#include "log.h"
#include "update/http_engine.h"
#include "update/http_failure.h"

namespace update {

Http::State::Route& Http::State::route_to(std::string_view base) {
  if (auto known = routes.find(base); known != routes.end()) return known->second;
  Route& route = routes[std::string(base)];
  route.routes = lookup(std::string(base) + "/");
  std::string ways;
  bool proxied = false;
  for (size_t i = 0; i < route.routes.ways.size(); ++i) {
    TransferProxy way = transfer_proxy(route.routes, i);
    proxied = proxied || !way.proxy.empty();
    ways += (i == 0 ? "" : ", then ") + way.shown;
  }
  if (proxied)
    log_line("proxy for " + std::string(base) + ": " + ways +
             (route.routes.bypass.empty() ? "" : "; none for the hosts of no_proxy, " + route.routes.bypass));
  return route;
}

void Http::State::take_way(Running& r) {
  TransferProxy way = transfer_proxy(r.route->routes, r.way);
  CURL* c = r.handle.get();
  curl_easy_setopt(c, CURLOPT_PROXY, way.proxy.c_str());
  // Set even when empty: libcurl would otherwise take no_proxy from the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, way.bypass.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, way.user.empty() ? nullptr : way.user.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, way.user.empty() ? nullptr : way.password.c_str());
}

bool Http::State::try_next_way(Running& r, CURLcode rc) {
  if (r.began || r.stopped || r.thrown != Running::Thrown::Nothing) return false;
  Route& route = *r.route;
  TransferProxy failed = transfer_proxy(route.routes, r.way);
  if (!http_internal::way_failed(rc, !failed.proxy.empty())) return false;
  std::optional<size_t> next = next_way(route.routes, r.way);
  if (!next) {
    // Every way failed: the next try of a request goes through them all again.
    route.first = 0;
    return false;
  }
  if (route.first <= r.way) {
    route.first = *next;
    log_line("proxy for " + r.base + ": " + failed.shown + " cannot be reached, " +
             transfer_proxy(route.routes, *next).shown + " is tried instead");
  }
  CURL* c = r.handle.get();
  curl_multi_remove_handle(multi.get(), c);
  r.way = *next;
  r.error[0] = '\0';
  take_way(r);
  return curl_multi_add_handle(multi.get(), c) == CURLM_OK;
}

}  // namespace update
