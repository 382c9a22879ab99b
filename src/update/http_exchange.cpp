// One exchange: its request's options (the path, the range, the validators it sends, its bound),
// its answer's headers and body as libcurl hands them over, and how it ended for its recipient.
#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <new>

#include "update/http_engine.h"
#include "update/http_failure.h"
#include "update/limits.h"

namespace update {

namespace {

using http_internal::Running;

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

void remember(std::string& into, std::optional<std::string_view> value) {
  if (value) into = value->size() <= kLongestValidator ? *value : std::string_view();
}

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

}  // namespace

namespace http_internal {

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

}  // namespace http_internal

Result<> Http::start(std::string_view base, const Request& request, Recipient& recipient) {
  State& s = *state_;
  if (!s.multi) return fail(Error("cannot start the HTTP client").context(request.path));
  State::Handle handle;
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
    return (http_internal::is_etag(validator) ? "If-None-Match: " : "If-Modified-Since: ") + validator;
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

Exchange Http::State::outcome(Running& r, CURLcode rc) {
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
    http_internal::Ended ended{.rc = rc, .status = out.status};
    curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &ended.connect_status);
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &ended.os_error);
    curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &ended.verify_result);
    out.failure = http_internal::failure_of(ended);
    message = std::move(message).caused(http_internal::cause_of(ended));
    // Once the body has begun, its breaking off is an I/O error of its own.
    if (r.began && rc != CURLE_HTTP_RETURNED_ERROR) out.result = fail(std::move(message));
    else out.result = fail(std::move(message).context(r.path));
  }
  return out;
}

}  // namespace update
