// What every exchange's handle holds from one exchange to the next: whom it trusts (the built-in
// roots, the extra ones, the machine's), its time limits and bounds, and how it names itself.
#include <curl/curl.h>

#include "update/http_engine.h"
#include "update/limits.h"
#include "update/roots.h"
#include "update/system_trust.h"
#include "user_agent.h"

namespace update {

namespace {

// Each connection's TLS context takes the machine's trust beside the built-in roots.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void*) noexcept {
  return trust_system_beside_roots(ssl_ctx) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// "VelmorDrovask/1.5.0 (macOS 14.2; arm64) libcurl/8.4.0": the launcher, its machine, and the
// library that speaks for it, so that a server's logs tell launchers apart.
std::string user_agent() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return product_token() + " libcurl/" + (curl && curl->version ? curl->version : "unknown");
}

}  // namespace

Http::State::State(std::string_view extra_roots, const Timing& t, ProxyLookup proxies)
    : roots(builtin_roots()),
      agent(user_agent()),
      timing(t),
      stall(t.stall, t.stall_floor),
      lookup(std::move(proxies)) {
  if (!extra_roots.empty()) roots.append("\n").append(extra_roots);
  if (!multi) return;
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMostConnections);
}

Http::State::Handle Http::State::make_handle() {
  Handle h(curl_easy_init());
  CURL* c = h.get();
  if (!c) return h;
  // The roots outlive every handle (handles are members declared after them), so each
  // handle points at them instead of holding a copy of its own.
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
  // A proxy spoken to over TLS is held to the same roots as the servers.
  curl_easy_setopt(c, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timing.connect.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAlive.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAlive.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMostRedirects);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // a worker thread must not get curl's signals
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, http_internal::on_body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, http_internal::on_header);
  return h;
}

}  // namespace update
