// HTTP exchanges with the update server on libcurl: the only files that know libcurl (http*.cpp).
// Several exchanges run at once on the calling thread (libcurl's multi interface): over HTTP/2
// they share one connection where the server speaks it, over HTTP/1.1 they take up to
// kMostConnections connections. Every body is bounded; only https is spoken, and plain http
// only with a server on this machine (the tests and the demo). Each server is reached the ways
// the system names for it (proxy.h), the next one when a proxy cannot be reached. Used on one
// thread alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "update/download_control.h"
#include "update/limits.h"
#include "update/proxy.h"
#include "update/retry.h"
#include "update/timing.h"

namespace update {

// A Last-Modified date names one version of a body only when the answer was made this long after
// it: a body changed twice within one second keeps its date, and the date and the Date header
// may come from two clocks (a file's time kept from the publisher's machine, a storage node).
// HTTP caches trust a date as a validator from the same age on.
inline constexpr std::chrono::seconds kStrongDateAge{60};

// The final answer's headers, as its body's first byte finds them.
struct Reply {
  long status = 0;
  std::optional<std::uint64_t> length;  // the Content-Length, when the server gave one
  std::string content_range;
  std::string validator;  // the ETag, else Last-Modified; empty when neither or too long
  std::string date;       // the Date header, when the server gave one
  std::string content_type{};
};

// The first byte of a "Content-Range: bytes FIRST-LAST/LENGTH" value (Reply::content_range), if
// it is one.
std::optional<std::uint64_t> range_start(std::string_view value);

// Whether an answer of success whose body begins with `start` is a web page (its Content-Type
// is text/html, or its body begins with '<' after any blank): what a network that asks the
// player to sign in, or a server's own page, sends in place of what the launcher asked for. A
// manifest, a signature of more than its 64 bytes or a zstd file never begins so.
bool web_page(const Reply& reply, std::string_view start);

// Whether `validator`, an answer's (Reply::validator) that came with the Date header `date`,
// names that body alone, so that an answer 304 to it confirms the very bytes it came with. An
// ETag does. A Last-Modified date does when it is at least kStrongDateAge before `date`, and not
// otherwise: a later version published within the second the answer was made in carries the
// same date, and without a Date that can be read nothing shows the answer came after that second.
bool strong_validator(std::string_view validator, std::string_view date);

struct Request {
  std::string path;         // below the base, and as named in errors
  std::uint64_t limit = 0;  // the most body bytes, once a content coding is undone
  bool gzip = false;        // asks for gzip and undoes it (the manifest); files travel as they are
  std::uint64_t from = 0;   // a Range from this byte, when not 0
  // The Range's last byte, when the range is bounded (then a Range is sent from `from`, 0 too).
  std::optional<std::uint64_t> to{};
  std::string if_range{};  // sent with the Range, when not empty
  // The validator of a copy the client holds, when not empty: the body is asked for only when
  // it changed (If-None-Match for an ETag, If-Modified-Since for a date); else the answer is
  // 304 without a body.
  std::string unless_same{};
};

// How one exchange ended. A failure says its Cause (error.h) where it is one a player can mend:
// a name that did not resolve, no connection or none in time, a certificate out of its dates by
// this computer's clock, a proxy's 407 (an answer 407, or a CONNECT answered so), and a web page
// (web_page) whose body failed, or was stopped by, its recipient.
struct Exchange {
  Result<> result;
  Failure failure = Failure::kNone;     // how the transport failed; the policy is retry.h's
  long status = 0;                      // of the final answer, also of one whose body stalled
  std::chrono::seconds retry_after{0};  // as the server asked; 0 when it did not

  bool transient() const { return may_pass(failure, status); }
};

// Whoever takes an exchange's body. Told on the thread that runs `Http::run`, from within it.
class Recipient {
 public:
  // A piece of the final answer's body; an error stops the exchange, which then ends with it.
  virtual Result<> body(const Reply& reply, std::string_view piece) = 0;
  // The exchange ended. Not told for an exchange that was cancelled.
  virtual void ended(Exchange exchange) = 0;

 protected:
  ~Recipient() = default;
};

// "<path>: longer than <limit>": a body that would pass its bound. The limit is told in MiB when
// it is a whole number of them, else in bytes.
Error too_long(std::string_view path, std::uint64_t limit);

// Appends `piece` of the answer `reply` to `body`, a body held in memory that may hold `limit`
// bytes at most; more fails with too_long(path, limit).
Result<> append_bounded(std::string& body, const Reply& reply, std::string_view piece, std::string_view path,
                        std::uint64_t limit);

class Http {
 public:
  // No connection is made here. `extra_roots` (PEM) is trusted beside the built-in public roots,
  // for servers and for proxies spoken to over TLS (only tests set it). `proxies` is asked for a
  // server's routes once, at its first exchange (only tests name another than the system's).
  Http(std::string_view extra_roots, const Timing& timing, ProxyLookup proxies = system_routes);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  // Starts the exchange for `base`/request.path; `recipient` must outlive it. Fails with the path
  // as context over "cannot start the HTTP client" or "not enough memory".
  Result<> start(std::string_view base, const Request& request, Recipient& recipient);
  // Ends the exchange of `recipient` at once; the recipient hears nothing more of it.
  void cancel(Recipient& recipient);
  // Moves every running exchange on, for `wait` at most, and tells the recipients what came and
  // what ended; returns as soon as one ended. When the running exchanges together gain less than
  // the stall floor over the stall window, each of them ends, as a failure that may pass.
  void run(std::chrono::milliseconds wait);
  size_t running() const;
  // How many exchanges to keep under way at once with the server at `base`: kMostStreams once
  // an answer of it came over HTTP/2, else kMostConnections.
  size_t room(std::string_view base) const;
  // The player's pause and speed limit, read at every run: while paused no exchange sends its
  // request nor reads its body, and the time counts toward no stall; with a limit, the bodies of
  // all exchanges together take at most that many bytes a second (and kLimitBurst). `control`
  // must outlive the exchanges.
  void control(const DownloadControl* control);
  // Whether the player holds the exchanges back (paused, or a limit): their rates then tell
  // nothing of the servers.
  bool held() const;
  bool paused() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace update
