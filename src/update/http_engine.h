// Used by the HTTP client's own files only (http*.cpp): what its exchanges share with the multi
// handle that drives them. Http::State's work lies in one file a concern: Http's calls, the
// driving loop and the pause (http_run.cpp), one exchange's request and answer
// (http_exchange.cpp), the handle's fixed settings and trust (http_handle.cpp), the ways to a
// server (http_ways.cpp); the speed limit's bucket is http_limit.*, the answer's readers are
// http_reply.cpp. Used on one thread alone.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/http.h"
#include "update/http_limit.h"
#include "update/proxy.h"
#include "update/stall.h"
#include "update/timing.h"

namespace update {

namespace http_internal {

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

// libcurl's callbacks for an answer's header lines and its body's pieces; `user` is the
// exchange's Running (http_exchange.cpp).
size_t on_header(char* data, size_t size, size_t count, void* user) noexcept;
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept;

// The value of a header line "Name: value" when its name is `name` (lower case), in any case.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name);

// An ETag is quoted ("…" or W/"…"); anything else a server gave as a validator is a date.
bool is_etag(std::string_view validator);

}  // namespace http_internal

struct Http::State {
  using Handle = http_internal::Handle;
  using Running = http_internal::Running;
  using Route = http_internal::Route;

  std::string roots;
  std::string agent;
  Timing timing;
  std::unique_ptr<CURLM, http_internal::FreeMulti> multi{curl_multi_init()};
  std::list<Running> running;
  std::vector<Handle> idle;
  StallWatch stall;
  http_internal::Bucket bucket;
  bool paused = false;  // the exchanges are, at the player's word
  std::set<std::string, std::less<>> multiplexing;
  ProxyLookup lookup;
  std::map<std::string, Route, std::less<>> routes;  // by base; a node never moves

  State(std::string_view extra_roots, const Timing& t, ProxyLookup proxies);

  // A handle with every setting that does not change from one exchange to the next.
  Handle make_handle();

  // The route to the server at `base`, asked of the system at its first exchange.
  Route& route_to(std::string_view base);
  // Sets `r` on its way, with what that way needs.
  static void take_way(Running& r);
  // Starts `r`, which libcurl says ended with `rc`, again on the next way of its route when its
  // way could not be reached before any of the answer came; false when it is to end.
  bool try_next_way(Running& r, CURLcode rc);

  // How `r`, which libcurl says ended with `rc`, ended for its recipient.
  Exchange outcome(Running& r, CURLcode rc);

  // Takes `r` out of the multi handle and keeps its handle for the next exchange.
  void retire(std::list<Running>::iterator r);
  // Tells the recipients of every exchange that libcurl says ended; true when there was one.
  bool finish_ended();
  // Ends every running exchange as stalled.
  void end_stalled();

  // Follows the player's pause: true while it lasts, the exchanges held.
  bool follow_pause();
  // Lets the exchanges that the speed limit held go on once the bucket holds bytes again; the
  // longest to wait before it does.
  std::chrono::milliseconds follow_limit(std::chrono::milliseconds wait);
};

}  // namespace update
