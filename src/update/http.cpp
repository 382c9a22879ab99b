#include "update/http.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <limits>
#include <list>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <vector>

#include "log.h"
#include "sizes.h"
#include "update/limits.h"
#include "update/roots.h"
#include "update/stall.h"
#include "update/system_trust.h"
#include "user_agent.h"

namespace update {

namespace {

// Plain http only from a server on this machine: the tests and the demo.
bool loopback_http(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (!url.starts_with(kHttp)) return false;
  std::string_view rest = url.substr(kHttp.size());
  std::string_view host =
      rest.starts_with("[") ? rest.substr(0, rest.find(']') + 1) : rest.substr(0, rest.find_first_of(":/"));
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// What libcurl's `rc` was, in the kinds the retry policy tells apart.
Failure failure_of(CURLcode rc) {
  switch (rc) {
    // Behind a proxy named by its host, a network that is gone shows as that name resolving
    // nowhere, as the server's does when going straight.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kNoName;
    case CURLE_COULDNT_CONNECT:
      return Failure::kNoConnection;
    case CURLE_SSL_CONNECT_ERROR:
      return Failure::kHandshake;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return Failure::kTrust;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Failure::kCut;
    case CURLE_HTTP_RETURNED_ERROR:
      return Failure::kStatus;
    default:
      return Failure::kOther;
  }
}

// What a player may mend of a transfer that libcurl says ended with `rc`.
Cause cause_of(CURL* c, CURLcode rc, long status) {
  long connect = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect);
  if (status == 407 || connect == 407) return Cause::kProxyPassword;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::kNoName;
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return Cause::kUnreachable;
    case CURLE_PEER_FAILED_VERIFICATION: {
      // OpenSSL gives these two only when the clock lies outside the certificate's dates.
      long verdict = X509_V_OK;
      curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &verdict);
      bool dates = verdict == X509_V_ERR_CERT_NOT_YET_VALID || verdict == X509_V_ERR_CERT_HAS_EXPIRED;
      return dates ? Cause::kClock : Cause::kUnknown;
    }
    default:
      return Cause::kUnknown;
  }
}

// Whether `rc` says that the way an exchange took could not be had at all: its proxy, or going
// straight its server, could not be resolved or connected to in time. Another way may do.
bool way_failed(CURLcode rc, bool through_proxy) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:  // only connecting has a time limit in libcurl here
      return true;
    case CURLE_COULDNT_RESOLVE_PROXY:
      return through_proxy;
    case CURLE_COULDNT_RESOLVE_HOST:
      return !through_proxy;
    default:
      return false;
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The value of a header line "Name: value" when its name is `name` (lower case), in any case.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return std::nullopt;
  }
  return trimmed(line.substr(name.size() + 1));
}

// An ETag is quoted ("…" or W/"…"); anything else a server gave as a validator is a date.
bool is_etag(std::string_view validator) {
  return validator.starts_with('"') || validator.starts_with("W/\"");
}

void remember(std::string& into, std::optional<std::string_view> value) {
  if (value) into = value->size() <= kLongestValidator ? *value : std::string_view();
}

struct FreeHandle {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct FreeMulti {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct FreeList {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Handle = std::unique_ptr<CURL, FreeHandle>;

// The ways to one server, as the system named them, and the one its exchanges take first: the
// first, until one could not be reached.
struct Route {
  Routes routes;
  size_t first = 0;
};

// The speed limit over every exchange together: a bucket of bytes that fills at the limit's rate
// up to kLimitBurst. A body piece is taken while the bucket holds any bytes (it may go below
// nothing by one piece); otherwise the exchange waits, paused, until it fills again.
struct Bucket {
  using Clock = std::chrono::steady_clock;
  const DownloadControl* control = nullptr;
  double bytes = kLimitBurst;
  Clock::time_point at = Clock::now();

  std::uint64_t limit() const { return control ? control->limit.load() : 0; }
  bool paused() const { return control && control->paused.load(); }
  void fill(Clock::time_point now) {
    std::uint64_t rate = limit();
    if (rate > 0)
      bytes = std::min<double>(
          static_cast<double>(kLimitBurst),
          bytes + static_cast<double>(rate) * std::chrono::duration<double>(now - at).count());
    else bytes = kLimitBurst;
    at = now;
  }
  // Whether `size` bytes may be taken now; they are counted when they may.
  bool take(size_t size) {
    if (paused()) return false;
    if (limit() == 0) return true;
    fill(Clock::now());
    if (bytes <= 0) return false;
    bytes -= static_cast<double>(size);
    return true;
  }
  // How long until the bucket holds a byte again.
  std::chrono::milliseconds until_filled() const {
    std::uint64_t rate = limit();
    if (rate == 0 || bytes > 0) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(static_cast<std::int64_t>(-bytes * 1000 / static_cast<double>(rate)) +
                                     1);
  }
};

// One running exchange: what its callbacks share with `Http::run`. No C++ exception may cross
// back into libcurl: the callbacks catch everything and stop the transfer instead.
struct Running {
  Handle handle;
  Recipient* recipient = nullptr;
  std::string base, path;
  // The servers seen to speak HTTP/2, by base: this exchange adds its own when it does.
  std::set<std::string, std::less<>>* multiplexing = nullptr;
  Route* route = nullptr;  // of its server
  size_t way = 0;          // of the route, which this try takes
  std::uint64_t limit = 0;
  std::unique_ptr<curl_slist, FreeList> headers;
  std::string range;
  StallWatch* stall = nullptr;  // counts the body bytes of every exchange together
  Bucket* bucket = nullptr;     // the speed limit's, shared by every exchange
  bool added = false;           // to the multi handle: not while the player pauses before it starts
  bool held = false;            // paused, by the player or the speed limit
  bool over = false;            // retired: what libcurl still hands over is dropped
  bool began = false;
  Reply reply{};
  // Of the answer whose headers are arriving:
  std::string content_range{}, etag{}, last_modified{}, date{}, content_type{};
  bool page = false;  // the final answer's body is a web page (web_page)
  std::optional<Error> stopped{};
  enum class Thrown { Nothing, Memory, Other } thrown = Thrown::Nothing;
  char error[CURL_ERROR_SIZE] = {};
};

// Runs the body of a callback: whatever it throws is noted and stops the transfer (libcurl takes
// a count other than the one it gave as a failure).
template <class Body>
size_t guarded(Running* r, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    r->thrown = Running::Thrown::Memory;
  } catch (...) {
    r->thrown = Running::Thrown::Other;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* r = static_cast<Running*>(user);
  return guarded(r, [&]() -> size_t {
    std::string_view line(data, size * count);
    // Over HTTP/2 the server can take more exchanges at once: known from the first status line.
    if (line.starts_with("HTTP/2") || line.starts_with("HTTP/3")) r->multiplexing->insert(r->base);
    // Each answer of a redirect chain brings its own headers; only the last one's count.
    if (line.starts_with("HTTP/")) {
      r->content_range.clear();
      r->etag.clear();
      r->last_modified.clear();
      r->date.clear();
      r->content_type.clear();
    }
    remember(r->content_range, header_value(line, "content-range"));
    remember(r->etag, header_value(line, "etag"));
    remember(r->last_modified, header_value(line, "last-modified"));
    remember(r->date, header_value(line, "date"));
    remember(r->content_type, header_value(line, "content-type"));
    return size * count;
  });
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* r = static_cast<Running*>(user);
  return guarded(r, [&]() -> size_t {
    if (r->over) return size * count;
    // libcurl keeps the piece and hands it over again once the exchange goes on.
    if (!r->bucket->take(size * count)) {
      r->held = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (!r->began) {
      r->began = true;
      curl_easy_getinfo(r->handle.get(), CURLINFO_RESPONSE_CODE, &r->reply.status);
      r->reply.content_range = r->content_range;
      r->reply.validator = !r->etag.empty() ? r->etag : r->last_modified;
      r->reply.date = r->date;
      r->reply.content_type = r->content_type;
      r->page = web_page(r->reply, {data, size * count});
      curl_off_t length = -1;
      if (curl_easy_getinfo(r->handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length >= 0)
        r->reply.length = static_cast<std::uint64_t>(length);
    }
    if (auto taken = r->recipient->body(r->reply, {data, size * count}); !taken) {
      r->stopped = std::move(taken.error());
      return 0;
    }
    r->stall->took(size * count);
    return size * count;
  });
}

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

Error too_long(std::string_view path, std::uint64_t limit) {
  std::string size = limit >= kMiB && limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB"
                                                        : std::to_string(limit) + " bytes";
  return Error("longer than " + size).context(std::string(path));
}

Result<> append_bounded(std::string& body, const Reply& reply, std::string_view piece, std::string_view path,
                        std::uint64_t limit) {
  if (piece.size() > limit - body.size()) return fail(too_long(path, limit));
  // Room for the whole body at once, as far as the limit allows: growing by doubling would
  // hold twice its size at the end.
  if (body.empty() && reply.length) body.reserve(static_cast<size_t>(std::min(*reply.length, limit)));
  body.append(piece);
  return {};
}

bool web_page(const Reply& reply, std::string_view start) {
  if (reply.status < 200 || reply.status > 299) return false;
  std::string type(trimmed(std::string_view(reply.content_type).substr(0, reply.content_type.find(';'))));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  size_t first = start.find_first_not_of(" \t\r\n");
  return type == "text/html" || (first != std::string_view::npos && start[first] == '<');
}

// The first byte of a "Content-Range: bytes FIRST-LAST/LENGTH" value, if it is one.
std::optional<std::uint64_t> range_start(std::string_view value) {
  constexpr std::string_view kBytes = "bytes ";
  if (!value.starts_with(kBytes)) return std::nullopt;
  value.remove_prefix(kBytes.size());
  std::uint64_t first = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
    return std::nullopt;
  return first;
}

bool strong_validator(std::string_view validator, std::string_view date) {
  if (is_etag(validator)) return true;
  if (validator.empty() || date.empty()) return false;
  // Any of HTTP's three date forms; anything else reads as -1, as does a date before 1970.
  time_t modified = curl_getdate(std::string(validator).c_str(), nullptr);
  time_t made = curl_getdate(std::string(date).c_str(), nullptr);
  return modified >= 0 && made >= 0 && made - modified >= kStrongDateAge.count();
}

struct Http::State {
  std::string roots;
  std::string agent = user_agent();
  Timing timing;
  std::unique_ptr<CURLM, FreeMulti> multi{curl_multi_init()};
  std::list<Running> running;
  std::vector<Handle> idle;
  StallWatch stall;
  Bucket bucket;
  bool paused = false;  // the exchanges are, at the player's word
  std::set<std::string, std::less<>> multiplexing;
  ProxyLookup lookup;
  std::map<std::string, Route, std::less<>> routes;  // by base; a node never moves

  State(std::string_view extra_roots, const Timing& t, ProxyLookup proxies)
      : roots(builtin_roots()), timing(t), stall(t.stall, t.stall_floor), lookup(std::move(proxies)) {
    if (!extra_roots.empty()) roots.append("\n").append(extra_roots);
    if (!multi) return;
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMostConnections);
  }

  // A handle with every setting that does not change from one exchange to the next.
  Handle make_handle() {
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
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    return h;
  }

  // The route to the server at `base`, asked of the system at its first exchange.
  Route& route_to(std::string_view base) {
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
      log_line(
          "proxy for " + std::string(base) + ": " + ways +
          (route.routes.bypass.empty() ? "" : "; none for the hosts of no_proxy, " + route.routes.bypass));
    return route;
  }

  // Sets `r` on its way, with what that way needs.
  static void take_way(Running& r) {
    TransferProxy way = transfer_proxy(r.route->routes, r.way);
    CURL* c = r.handle.get();
    curl_easy_setopt(c, CURLOPT_PROXY, way.proxy.c_str());
    // Set even when empty: libcurl would otherwise take no_proxy from the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, way.bypass.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, way.user.empty() ? nullptr : way.user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, way.user.empty() ? nullptr : way.password.c_str());
  }

  // Starts `r`, which libcurl says ended with `rc`, again on the next way of its route when its
  // way could not be reached before any of the answer came; false when it is to end.
  bool try_next_way(Running& r, CURLcode rc) {
    if (r.began || r.stopped || r.thrown != Running::Thrown::Nothing) return false;
    Route& route = *r.route;
    TransferProxy failed = transfer_proxy(route.routes, r.way);
    if (!way_failed(rc, !failed.proxy.empty())) return false;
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

  // How `r`, which libcurl says ended with `rc`, ended for its recipient.
  Exchange outcome(Running& r, CURLcode rc) {
    Exchange out{.result = {}};
    CURL* c = r.handle.get();
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    // A proxy that refuses the tunnel (407: it asks for a password) answers in CONNECT's status,
    // and the server never answers: that status is the exchange's.
    long tunnel = 0;
    if (out.status == 0 && curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &tunnel) == CURLE_OK &&
        tunnel >= 400)
      out.status = tunnel;
    curl_off_t after = 0;
    if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
      out.retry_after = std::chrono::seconds(std::min<curl_off_t>(after, std::numeric_limits<int>::max()));
    if (rc == CURLE_OK) return out;
    if (r.thrown != Running::Thrown::Nothing) {
      out.result =
          fail(Error(r.thrown == Running::Thrown::Memory ? "not enough memory" : "an unexpected failure")
                   .context(r.path));
      return out;
    }
    // A body the recipient refused, or that would pass its bound, is a web page's when the
    // answer was one: known from the first piece, or from the headers alone when none came.
    Reply headers;
    headers.status = out.status;
    headers.content_type = r.content_type;
    bool page = r.began ? r.page : web_page(headers, {});
    if (r.stopped) {
      out.result = fail(page && r.stopped->causes().empty() ? std::move(*r.stopped).caused(Cause::kWebPage)
                                                            : std::move(*r.stopped));
    } else if (rc == CURLE_FILESIZE_EXCEEDED) {
      Error error = too_long(r.path, r.limit);
      out.result = fail(page ? std::move(error).caused(Cause::kWebPage) : std::move(error));
    } else {
      Error message(r.error[0] ? r.error : curl_easy_strerror(rc));
      out.failure = failure_of(rc);
      // A handshake that the other end reset or closed was cut, not refused: what a network that
      // drops every connection does to one over TLS.
      long os_error = 0;
      if (out.failure == Failure::kHandshake &&
          curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK &&
          (os_error == ECONNRESET || os_error == EPIPE || os_error == ECONNABORTED))
        out.failure = Failure::kCut;
      message = std::move(message).caused(cause_of(c, rc, out.status));
      // Once the body has begun, its breaking off is an I/O error of its own.
      if (r.began && rc != CURLE_HTTP_RETURNED_ERROR) out.result = fail(std::move(message));
      else out.result = fail(std::move(message).context(r.path));
    }
    return out;
  }

  // Takes `r` out of the multi handle and keeps its handle for the next exchange.
  void retire(std::list<Running>::iterator r) {
    CURL* c = r->handle.get();
    if (r->added) curl_multi_remove_handle(multi.get(), c);
    // A held handle is let go for its next exchange; a piece libcurl kept for this one is
    // dropped, as the exchange is over.
    r->over = true;
    if (r->held) curl_easy_pause(c, CURLPAUSE_CONT);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_RANGE, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    idle.push_back(std::move(r->handle));
    running.erase(r);
  }

  // Tells the recipients of every exchange that libcurl says ended; true when there was one.
  bool finish_ended() {
    bool any = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto r = std::find_if(running.begin(), running.end(),
                            [&](const Running& each) { return each.handle.get() == msg->easy_handle; });
      if (r == running.end()) continue;
      CURLcode rc = msg->data.result;
      if (rc != CURLE_OK && try_next_way(*r, rc)) continue;
      Exchange e = outcome(*r, rc);
      Recipient* recipient = r->recipient;
      retire(r);
      recipient->ended(std::move(e));
      any = true;
    }
    return any;
  }

  // Follows the player's pause: true while it lasts, the exchanges held.
  bool follow_pause() {
    if (bucket.paused()) {
      for (Running& r : running)
        if (r.added && !r.held) {
          curl_easy_pause(r.handle.get(), CURLPAUSE_ALL);
          r.held = true;
        }
      paused = true;
      return true;
    }
    if (!paused) return false;
    paused = false;
    for (Running& r : running) {
      if (!r.added) r.added = curl_multi_add_handle(multi.get(), r.handle.get()) == CURLM_OK;
    }
    // The pause was no stall: the watch begins again.
    if (!running.empty()) stall.begin(StallWatch::Clock::now());
    return false;
  }

  // Lets the exchanges that the speed limit held go on once the bucket holds bytes again; the
  // longest to wait before it does.
  std::chrono::milliseconds follow_limit(std::chrono::milliseconds wait) {
    bucket.fill(Bucket::Clock::now());
    std::uint64_t limit = bucket.limit();
    // A download held to its limit is no stall: the floor is within what the limit lets come.
    std::uint64_t most = limit > 0 ? limit * static_cast<std::uint64_t>(timing.stall.count()) / 2 : 0;
    stall.floor(limit > 0 ? std::min(timing.stall_floor, std::max<std::uint64_t>(most, 1))
                          : timing.stall_floor);
    if (bucket.bytes <= 0) return std::min(wait, bucket.until_filled());
    for (Running& r : running)
      if (r.held) {
        r.held = false;
        // libcurl may hand a kept piece over from here, which may hold the exchange again.
        curl_easy_pause(r.handle.get(), CURLPAUSE_CONT);
      }
    return wait;
  }

  // Ends every running exchange as stalled.
  void end_stalled() {
    while (!running.empty()) {
      Recipient* recipient = running.front().recipient;
      std::string path = running.front().path;
      long status = 0;
      curl_easy_getinfo(running.front().handle.get(), CURLINFO_RESPONSE_CODE, &status);
      retire(running.begin());
      recipient->ended(Exchange{.result = fail(Error(stall.message()).context(path)),
                                .failure = Failure::kStalled,
                                .status = status});
    }
  }
};

Http::Http(std::string_view extra_roots, const Timing& timing, ProxyLookup proxies)
    : state_(std::make_unique<State>(extra_roots, timing, std::move(proxies))) {}

Http::~Http() {
  while (!state_->running.empty()) state_->retire(state_->running.begin());
}

Result<> Http::start(std::string_view base, const Request& request, Recipient& recipient) {
  State& s = *state_;
  if (!s.multi) return fail(Error("cannot start the HTTP client").context(request.path));
  Handle handle;
  if (!s.idle.empty()) {
    handle = std::move(s.idle.back());
    s.idle.pop_back();
  } else {
    handle = s.make_handle();
  }
  if (!handle) return fail(Error("cannot start the HTTP client").context(request.path));
  Running& r = s.running.emplace_back();
  r.handle = std::move(handle);
  r.recipient = &recipient;
  r.base = base;
  r.multiplexing = &s.multiplexing;
  r.route = &s.route_to(base);
  r.way = r.route->first;
  r.path = request.path;
  r.limit = request.limit;
  r.stall = &s.stall;
  r.bucket = &s.bucket;
  CURL* c = r.handle.get();
  auto conditional = [](const std::string& validator) {
    return (is_etag(validator) ? "If-None-Match: " : "If-Modified-Since: ") + validator;
  };
  for (const std::string& header :
       {request.if_range.empty() ? std::string() : "If-Range: " + request.if_range,
        request.unless_same.empty() ? std::string() : conditional(request.unless_same)}) {
    if (header.empty()) continue;
    curl_slist* more = curl_slist_append(r.headers.get(), header.c_str());
    if (!more) {
      s.retire(std::prev(s.running.end()));
      return fail(Error("not enough memory").context(request.path));
    }
    (void)r.headers.release();
    r.headers.reset(more);
  }
  r.range = std::to_string(request.from) + "-" + (request.to ? std::to_string(*request.to) : std::string());
  std::string url = std::string(base) + "/" + request.path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  State::take_way(r);
  const char* protocols = loopback_http(base) ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  // Over https a new exchange waits for the first connection's handshake to tell whether it can
  // carry several at once (HTTP/2) rather than opening one of its own. Plain http never
  // multiplexes, and there the wait would last until the first exchange ended.
  curl_easy_setopt(c, CURLOPT_PIPEWAIT, base.starts_with("https://") ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_RANGE, request.from > 0 || request.to ? r.range.c_str() : nullptr);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, r.headers.get());
  // zstd data does not shrink further, and a coding would break ranges: files travel as they
  // are. Where a coding is taken, the recipient sees the decoded bytes and bounds those.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, request.gzip ? "gzip" : nullptr);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, request.gzip ? 1L : 0L);
  // A declared length beyond the limit is refused before any of the body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(
                       request.limit, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, r.error);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  // While the player pauses, no request goes out: the exchange starts once the pause ends.
  if (!s.bucket.paused()) {
    if (curl_multi_add_handle(s.multi.get(), c) != CURLM_OK) {
      s.retire(std::prev(s.running.end()));
      return fail(Error("cannot start the HTTP client").context(request.path));
    }
    r.added = true;
  }
  // The stall rule watches the transfers from the moment one runs; while none runs (between
  // the tries of a request) nothing is due.
  if (s.running.size() == 1) s.stall.begin(StallWatch::Clock::now());
  return {};
}

void Http::cancel(Recipient& recipient) {
  State& s = *state_;
  auto r = std::find_if(s.running.begin(), s.running.end(),
                        [&](const Running& each) { return each.recipient == &recipient; });
  if (r != s.running.end()) s.retire(r);
}

void Http::run(std::chrono::milliseconds wait) {
  State& s = *state_;
  if (s.follow_pause()) {
    // Nothing moves while paused; libcurl still answers what the connections need.
    curl_multi_poll(s.multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    int still = 0;
    curl_multi_perform(s.multi.get(), &still);
    s.finish_ended();
    return;
  }
  wait = s.follow_limit(wait);
  int still = 0;
  curl_multi_perform(s.multi.get(), &still);
  if (!s.finish_ended()) {
    curl_multi_poll(s.multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    curl_multi_perform(s.multi.get(), &still);
    s.finish_ended();
  }
  if (!s.running.empty() && s.stall.stalled(StallWatch::Clock::now())) s.end_stalled();
}

size_t Http::running() const { return state_->running.size(); }

void Http::control(const DownloadControl* control) { state_->bucket.control = control; }

bool Http::paused() const { return state_->bucket.paused(); }

bool Http::held() const { return state_->bucket.paused() || state_->bucket.limit() > 0; }

size_t Http::room(std::string_view base) const {
  return state_->multiplexing.contains(base) ? kMostStreams : static_cast<size_t>(kMostConnections);
}

}  // namespace update
