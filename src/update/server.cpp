#include "server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "digest.h"
#include "files.h"
#include "patch.h"
#include "roots.h"
#include "sizes.h"
#include "stall.h"
#include "text.h"
#include "unpack.h"

namespace fs = std::filesystem;

namespace {

// Beyond zstd's worst case for one frame of a file's size: room for the headers and checksums
// of a few more frames, as a publisher may split a file.
constexpr std::uint64_t kFrameMargin = 1024;
constexpr int kRetries = 2;
// An ETag or date longer than this is not kept: it would have to travel back in If-Range.
constexpr size_t kLongestValidator = 512;
constexpr size_t kKeptReadBuffer = 1 << 20;
// Kept compressed bytes are named "<digest>.zst" in the folder given to the Server.
constexpr const char* kKeptExtension = ".zst";

std::string describe_size(std::uint64_t n) {
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

Error too_long(std::string_view path, std::uint64_t limit) {
  return Error("longer than " + describe_size(limit)).context(std::string(path));
}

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

// Failures that may pass: no connection, a reset, a stall, a body cut short, an overloaded or
// briefly failing server.
bool transient(CURLcode rc, long status) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    case CURLE_HTTP_RETURNED_ERROR:
      return status == 408 || status == 429 || status == 500 || status == 502 || status == 503 ||
             status == 504;
    default:
      return false;
  }
}

// The final answer's headers, as its body's first byte finds them.
struct Answer {
  long status = 0;
  std::string content_range;
  std::string validator;  // the ETag, else Last-Modified; empty when neither or too long
};

// Takes the body piece by piece; an error stops the transfer and is the exchange's error.
using Receive = std::function<Result<>(const Answer&, std::string_view piece)>;

struct Request {
  std::string url;
  std::string path;  // as named in errors
  std::uint64_t limit;
  bool gzip = false;
  std::uint64_t from = 0;  // a Range from this byte when not 0
  std::string if_range{};
};

// How one exchange ended.
struct Exchange {
  Result<> result;
  bool transient = false;
  long status = 0;
  std::chrono::seconds retry_after{0};
};

// What the callbacks share with `exchange`; they run inside curl_easy_perform on its thread.
// No C++ exception may cross back into libcurl: the callbacks catch everything and stop the
// transfer instead.
struct Transfer {
  CURL* client;
  const Receive& receive;
  const std::function<void()>* tick;
  StallWatch& stall;
  bool began = false, stalled = false;
  Answer answer{};
  std::string content_range{}, etag{}, last_modified{};  // of the answer whose headers are arriving
  std::optional<Error> stopped{};
  enum class Thrown { Nothing, Memory, Other } thrown = Thrown::Nothing;
};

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

void remember(std::string& into, std::optional<std::string_view> value) {
  if (value) into = value->size() <= kLongestValidator ? *value : std::string_view();
}

// Runs the body of a callback: whatever it throws is noted and stops the transfer (libcurl takes
// a count other than the one it gave as a failure).
template <class Body>
size_t guarded(Transfer* t, Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    t->thrown = Transfer::Thrown::Memory;
  } catch (...) {
    t->thrown = Transfer::Thrown::Other;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&]() -> size_t {
    std::string_view line(data, size * count);
    // Each answer of a redirect chain brings its own headers; only the last one's count.
    if (line.starts_with("HTTP/")) {
      t->content_range.clear();
      t->etag.clear();
      t->last_modified.clear();
    }
    remember(t->content_range, header_value(line, "content-range"));
    remember(t->etag, header_value(line, "etag"));
    remember(t->last_modified, header_value(line, "last-modified"));
    return size * count;
  });
}

size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  return guarded(t, [&]() -> size_t {
    if (!t->began) {
      t->began = true;
      curl_easy_getinfo(t->client, CURLINFO_RESPONSE_CODE, &t->answer.status);
      t->answer.content_range = t->content_range;
      t->answer.validator = !t->etag.empty() ? t->etag : t->last_modified;
    }
    if (auto taken = t->receive(t->answer, {data, size * count}); !taken) {
      t->stopped = std::move(taken.error());
      return 0;
    }
    t->stall.took(size * count);
    return size * count;
  });
}

// libcurl calls this about once a second even while nothing arrives, which makes it the place
// for the stall rule; a value other than 0 stops the transfer.
int on_tick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  auto watch = [&]() -> size_t {
    t->stalled = t->stall.stalled(StallWatch::Clock::now());
    return 1;
  };
  if (guarded(t, watch) == 0 || t->stalled) return 1;
  try {
    if (t->tick) (*t->tick)();
  } catch (...) {
    // A progress report that could not be made is no reason to stop the transfer.
  }
  return 0;
}

// One request through `client`, its body handed to `receive`, ended when it stalls.
Exchange exchange(CURL* client, char* error, const Timing& timing, const Request& r, const Receive& receive,
                  const std::function<void()>* tick = nullptr) {
  StallWatch stall(timing.stall, timing.stall_floor);
  Transfer t{.client = client,
             .receive = receive,
             .tick = tick,
             .stall = stall,
             .answer = {},
             .content_range = {},
             .etag = {},
             .last_modified = {},
             .stopped = {}};
  struct FreeList {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, FreeList> headers;
  if (!r.if_range.empty()) {
    headers.reset(curl_slist_append(nullptr, ("If-Range: " + r.if_range).c_str()));
    if (!headers) return {.result = fail(Error("not enough memory").context(r.path))};
  }
  std::string range = std::to_string(r.from) + "-";
  error[0] = '\0';
  curl_easy_setopt(client, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(client, CURLOPT_RANGE, r.from > 0 ? range.c_str() : nullptr);
  curl_easy_setopt(client, CURLOPT_HTTPHEADER, headers.get());
  // zstd data does not shrink further, and a coding would break ranges: files travel as they
  // are. Where a coding is taken, `receive` sees the decoded bytes and bounds those.
  curl_easy_setopt(client, CURLOPT_ACCEPT_ENCODING, r.gzip ? "gzip" : nullptr);
  curl_easy_setopt(client, CURLOPT_HTTP_CONTENT_DECODING, r.gzip ? 1L : 0L);
  // A declared length beyond the limit is refused before any of the body is read.
  curl_easy_setopt(client, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::uint64_t>(
                       r.limit, static_cast<std::uint64_t>(std::numeric_limits<curl_off_t>::max()))));
  curl_easy_setopt(client, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(client, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(client, CURLOPT_XFERINFODATA, &t);
  stall.begin(StallWatch::Clock::now());
  CURLcode rc = curl_easy_perform(client);
  curl_easy_setopt(client, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(client, CURLOPT_RANGE, nullptr);

  Exchange out{.result = {}};
  curl_easy_getinfo(client, CURLINFO_RESPONSE_CODE, &out.status);
  curl_off_t after = 0;
  if (curl_easy_getinfo(client, CURLINFO_RETRY_AFTER, &after) == CURLE_OK && after > 0)
    out.retry_after = std::min(std::chrono::seconds(after), timing.longest_retry_after);
  if (rc == CURLE_OK) return out;
  if (t.stalled) {
    out.result = fail(Error(stall.message()).context(r.path));
    out.transient = true;
    return out;
  }
  if (t.thrown != Transfer::Thrown::Nothing) {
    out.result =
        fail(Error(t.thrown == Transfer::Thrown::Memory ? "not enough memory" : "an unexpected failure")
                 .context(r.path));
  } else if (t.stopped) {
    out.result = fail(std::move(*t.stopped));
  } else if (rc == CURLE_FILESIZE_EXCEEDED) {
    out.result = fail(too_long(r.path, r.limit));
  } else {
    std::string message = error[0] ? error : curl_easy_strerror(rc);
    out.transient = transient(rc, out.status);
    // Once the body has begun, its breaking off is an I/O error of its own.
    if (t.began && rc != CURLE_HTTP_RETURNED_ERROR) out.result = fail(std::move(message));
    else out.result = fail(Error(std::move(message)).context(r.path));
  }
  return out;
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

// One request, tried again after failures that may pass, with `wait` between the tries; `start`
// runs before each try.
Result<> transfer(CURL* client, char* error, const Timing& timing, const Request& request,
                  const Receive& receive, const std::function<void()>& start,
                  const std::function<void(int, std::chrono::seconds)>& wait,
                  const std::function<void()>* tick = nullptr) {
  for (int retries = 0;; ++retries) {
    start();
    Exchange e = exchange(client, error, timing, request, receive, tick);
    if (e.result) return {};
    if (!e.transient || retries == kRetries) return std::move(e.result);
    wait(retries, e.retry_after);
  }
}

// One file's download over its tries: the part file it writes and the compressed bytes it
// keeps. The kept file holds the answer's validator on its first line, then the body's first
// bytes exactly as they came, so that it is always a prefix of the body.
class Download {
 public:
  struct Outcome {
    Result<> result;
    bool transient = false;
    bool again = false;  // start over from the first byte at once
    std::chrono::seconds retry_after{0};
  };

  Download(std::string name, std::string path, const Entry& entry, fs::path destination, fs::path dir,
           fs::path kept)
      : name_(std::move(name)),
        path_(std::move(path)),
        entry_(entry),
        kept_path_(std::move(kept)),
        part_(std::move(destination), std::move(dir)),
        unpacker_(entry.size) {
    size_t bound = ZSTD_compressBound(static_cast<size_t>(entry.size));
    bound_ = bound == 0 || ZSTD_isError(bound) || entry.size > (std::uint64_t{1} << 60)
                 ? std::numeric_limits<std::uint64_t>::max()
                 : bound + kFrameMargin;
  }

  Outcome attempt(CURL* client, char* error, const Timing& timing, const std::string& url,
                  const Server::OnProgress& progress) {
    began_ = wrong_range_ = content_fault_ = false;
    received_ = 0;
    if (auto opened = open_part(); !opened) return {.result = opened};
    if (auto resumed = resume(); !resumed) return lost(std::move(resumed.error()), true);
    bool resumed = from_ > 0;
    if (resumed && unpacker_.decoded() == entry_.size && unpacker_.finish()) {
      // The kept bytes are the whole file: a run that ended before the rename left them.
      return install(resumed);
    }

    Request request{.url = url, .path = path_, .limit = bound_, .from = from_};
    if (resumed) request.if_range = validator_;
    Receive receive = [this](const Answer& answer, std::string_view piece) { return take(answer, piece); };
    std::function<void()> tick = [&] {
      if (progress) progress(unpacker_.decoded());
    };
    Exchange e = exchange(client, error, timing, request, receive, &tick);
    kept_fd_ = Fd();
    // A whole body answered a range request: it counts as the start again from byte 0.
    resumed = resumed && from_ > 0;
    if (!e.result) {
      if (wrong_range_ || (resumed && (content_fault_ || e.status == 416)))
        return again(std::move(e.result.error()));
      if (e.transient) {
        discard_part();
        return {.result = std::move(e.result), .transient = true, .retry_after = e.retry_after};
      }
      return lost(std::move(e.result.error()), part_.disk_fault());
    }
    return install(resumed);
  }

 private:
  Result<> open_part() {
    if (auto opened = part_.open(); !opened) return opened;
    unpacker_.reset();
    from_ = 0;
    validator_.clear();
    return {};
  }

  // Empties the part file and forgets what was decoded, for a body from its first byte.
  Result<> start_over() {
    if (auto emptied = part_.empty(); !emptied) return emptied;
    unpacker_.reset();
    from_ = 0;
    return {};
  }

  Result<> decode(std::string_view piece) {
    auto fed = unpacker_.feed(piece, [this](std::string_view out) { return part_.write(out); });
    if (!fed) {
      if (!part_.disk_fault()) content_fault_ = true;
      return fail(std::move(fed.error()).context(name_));
    }
    return {};
  }

  // Opens the kept file with `flags` as any file that the launcher does not control is opened:
  // without following a link and without blocking. Whatever else stands at that name (a FIFO,
  // a link, a folder, a device) is removed, the name being the launcher's own, and nothing is
  // opened; nor when nothing is kept.
  Fd open_kept(int flags) {
    if (kept_path_.empty()) return {};
    Fd fd(::open(kept_path_.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno != ENOENT) forget_kept();
      return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      forget_kept();
      return {};
    }
    return fd;
  }

  // Decodes the kept bytes, if there are any, into the fresh part file; `from_` is then how
  // many were taken. Kept bytes that cannot be used are removed and `from_` is 0. Fails only
  // when the part file cannot be written.
  Result<> resume() {
    Fd fd = open_kept(O_RDONLY);
    if (!fd) return {};
    std::vector<char> buffer(kKeptReadBuffer);
    ssize_t n = ::pread(fd.get(), buffer.data(), kLongestValidator + 1, 0);
    std::string_view head(buffer.data(), n > 0 ? static_cast<size_t>(n) : 0);
    size_t line = head.find('\n');
    bool usable = line != std::string_view::npos;
    if (usable) {
      validator_ = head.substr(0, line);
      usable = ::lseek(fd.get(), static_cast<off_t>(line + 1), SEEK_SET) >= 0;
    }
    while (usable) {
      n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n <= 0) {
        usable = n == 0;
        break;
      }
      std::string_view piece(buffer.data(), static_cast<size_t>(n));
      if (piece.size() > bound_ - from_) {
        usable = false;
        break;
      }
      if (auto fed = decode(piece); !fed) {
        if (part_.disk_fault()) return fed;
        usable = false;
        break;
      }
      from_ += piece.size();
    }
    content_fault_ = false;
    if (!usable || from_ == 0) {
      forget_kept();
      return start_over();
    }
    return {};
  }

  Result<> take(const Answer& answer, std::string_view piece) {
    if (!began_) {
      began_ = true;
      if (from_ > 0 && answer.status == 206) {
        if (range_start(answer.content_range) != from_) {
          wrong_range_ = true;
          return fail(
              Error("the answer's range does not start at byte " + std::to_string(from_)).context(path_));
        }
        keep_appending();
      } else {
        // A whole body: asked so, or a server that did not honour the range, or a file changed
        // since the kept bytes came.
        if (from_ > 0) {
          if (auto emptied = start_over(); !emptied) return fail(std::move(emptied.error()).context(name_));
        }
        keep_from_start(answer.validator);
      }
    }
    // What fits in the bound is decoded first: a stream that decodes past the file's size is
    // told as that, wherever the pieces happen to end.
    std::uint64_t room = bound_ - from_ - received_;
    std::string_view within =
        piece.substr(0, static_cast<size_t>(std::min<std::uint64_t>(room, piece.size())));
    keep(within);
    received_ += within.size();
    if (auto decoded = decode(within); !decoded) return decoded;
    if (within.size() < piece.size()) {
      content_fault_ = true;
      return fail(too_long(path_, bound_));
    }
    return {};
  }

  void keep_from_start(const std::string& validator) {
    kept_fd_ = Fd();
    if (kept_path_.empty()) return;
    ::unlink(kept_path_.c_str());
    Fd fd(::open(kept_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Keeping is a saving for later, never a reason to fail now.
    if (!fd || !write_all(fd.get(), validator + "\n")) {
      forget_kept();
      return;
    }
    kept_fd_ = std::move(fd);
  }

  void keep_appending() { kept_fd_ = open_kept(O_WRONLY | O_APPEND); }

  void keep(std::string_view piece) {
    if (kept_fd_ && !write_all(kept_fd_.get(), piece)) forget_kept();
  }

  void forget_kept() {
    kept_fd_ = Fd();
    if (kept_path_.empty()) return;
    // A folder at the name goes only when empty: what someone put in it is not ours to delete,
    // and the download then goes on without keeping anything.
    if (::unlink(kept_path_.c_str()) != 0 && errno != ENOENT) ::rmdir(kept_path_.c_str());
  }

  void discard_part() { part_.discard(); }

  // A failure that no later try of this run would mend. Kept bytes go too, unless the disk
  // failed rather than the data.
  Outcome lost(Error error, bool disk) {
    discard_part();
    if (!disk) forget_kept();
    return {.result = fail(std::move(error))};
  }

  // A resumed download that went wrong: the kept bytes may not belong to this file, so it
  // starts again from byte 0, once.
  Outcome again(Error error) {
    discard_part();
    forget_kept();
    if (restarted_) return {.result = fail(std::move(error))};
    restarted_ = true;
    return {.result = fail(std::move(error)), .again = true};
  }

  Outcome install(bool resumed) {
    if (auto good = part_.check(unpacker_, name_, entry_.sha256); !good)
      return resumed ? again(std::move(good.error())) : lost(std::move(good.error()), false);
    // From here on the kept bytes are the verified whole: a failure keeps them, and the next
    // run installs from them without asking the server.
    if (auto placed = part_.install(); !placed) return lost(std::move(placed.error()), true);
    forget_kept();
    return {.result = {}};
  }

  std::string name_, path_;
  const Entry& entry_;
  fs::path kept_path_;
  std::uint64_t bound_ = 0;
  PartFile part_;
  Fd kept_fd_;
  Unpacker unpacker_;
  std::string validator_;
  std::uint64_t from_ = 0;      // kept bytes the part file was decoded from before this answer
  std::uint64_t received_ = 0;  // bytes of this answer
  bool restarted_ = false;
  bool began_ = false, wrong_range_ = false, content_fault_ = false;
};

}  // namespace

Server::Server(std::string base, std::string_view extra_roots, fs::path keep, Timing timing)
    : base_(std::move(base)), keep_(std::move(keep)), timing_(timing), client_(curl_easy_init()) {
  CURL* c = client_.get();
  if (!c) return;
  std::string roots(builtin_roots());
  if (!extra_roots.empty()) roots.append("\n").append(extra_roots);
  curl_blob blob{roots.data(), roots.size(), CURL_BLOB_COPY};
  curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  const char* protocols = loopback_http(base_) ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 15000L);
  // The progress callback runs for every transfer, not only those that report progress: the
  // stall rule is checked there.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 4L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // and never one from the environment
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // a worker thread must not get curl's signals
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_tick);
}

Server::~Server() = default;

void Server::pause(int retries, std::chrono::seconds retry_after) const {
  if (retry_after > std::chrono::seconds(0)) std::this_thread::sleep_for(retry_after);
  else std::this_thread::sleep_for(timing_.retry_delays[static_cast<size_t>(retries)]);
}

Result<std::string> Server::get(std::string_view path, std::uint64_t limit) {
  if (!client_) return fail(Error("cannot start the HTTP client").context(std::string(path)));
  std::string body;
  Receive receive = [&](const Answer&, std::string_view piece) -> Result<> {
    if (piece.size() > limit - body.size()) return fail(too_long(path, limit));
    if (body.empty()) {
      // Room for the whole body at once, as far as the limit allows: growing by doubling
      // would hold twice its size at the end.
      curl_off_t length = -1;
      if (curl_easy_getinfo(client_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > 0)
        body.reserve(static_cast<size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(length), limit)));
    }
    body.append(piece);
    return {};
  };
  Request request{.url = base_ + "/" + std::string(path),
                  .path = std::string(path),
                  .limit = limit,
                  .gzip = true,
                  .from = 0,
                  .if_range = {}};
  auto wait = [this](int retries, std::chrono::seconds retry_after) { pause(retries, retry_after); };
  if (auto got = transfer(
          client_.get(), error_, timing_, request, receive, [&] { body.clear(); }, wait);
      !got)
    return fail(std::move(got.error()));
  return body;
}

Result<Manifest> Server::manifest(const PublicKey& key) {
  auto text = get("manifest.json", kManifestLimit);
  if (!text) return fail(std::move(text.error()));
  auto signature = get("manifest.sig", kSignatureLimit);
  if (!signature) return fail(std::move(signature.error()));
  return Manifest::verified(*text, *signature, key);
}

void Server::keep_only(const std::set<std::string>& digests) {
  if (keep_.empty()) return;
  std::error_code ec;
  std::vector<fs::path> unwanted;
  for (fs::directory_iterator it(keep_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() == kKeptExtension && parse_digest(p.stem().native()) &&
        !digests.contains(p.stem().native()))
      unwanted.push_back(p);
  }
  for (const auto& p : unwanted) ::unlink(p.c_str());
}

Result<> Server::fetch(const Manifest& manifest, std::string_view name, const fs::path& dir,
                       const OnProgress& progress) {
  auto entry = manifest.files.find(std::string(name));
  if (entry == manifest.files.end()) return fail(std::string(name) + " is not in the manifest");
  if (!path_allowed(name)) return fail("a bad path in the manifest: " + std::string(name));
  std::string path = "files/" + std::string(name) + ".zst";
  if (!client_) return fail(Error("cannot start the HTTP client").context(path));

  // The part file lies at the game directory's top level; the file's own folders come with the
  // verified file, so that a download that fails leaves none.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec).context(path_text(dir)));

  // Named by the digest: no listed file can meet it, and it is found again after a restart.
  fs::path kept;
  if (!keep_.empty() && parse_digest(entry->second.sha256))
    kept = keep_ / (entry->second.sha256 + kKeptExtension);
  Download download(std::string(name), path, entry->second, dir / name, dir, kept);
  std::string url = base_ + "/" + path;
  for (int retries = 0;;) {
    Download::Outcome o = download.attempt(client_.get(), error_, timing_, url, progress);
    if (o.result) return {};
    if (o.again) continue;
    if (!o.transient || retries == kRetries) return std::move(o.result);
    pause(retries++, o.retry_after);
  }
}

Result<> Server::patch(const Manifest& manifest, std::string_view name, const fs::path& dir,
                       const Patch& patch, const OnProgress& progress) {
  auto entry = manifest.files.find(std::string(name));
  if (entry == manifest.files.end()) return fail(std::string(name) + " is not in the manifest");
  if (!path_allowed(name) || !parse_digest(patch.from))
    return fail("a bad path in the manifest: " + std::string(name));
  std::string path = "patches/" + std::string(name) + "/" + patch.from + ".zst";
  if (!client_) return fail(Error("cannot start the HTTP client").context(path));

  // On disk rather than in memory, and with no name for a killed run to leave behind.
  auto file = create_unnamed((keep_.empty() ? dir : keep_) / "patch");
  if (!file) return fail(std::move(file.error()));
  int writer = file->writer.get();

  Sha256 digest;
  std::uint64_t received = 0;
  Result<> emptied;
  Receive receive = [&](const Answer&, std::string_view piece) -> Result<> {
    if (!emptied) return fail(std::move(emptied.error()));
    if (piece.size() > patch.size - received) return fail(too_long(path, patch.size));
    if (auto written = write_all(writer, piece); !written) return written;
    digest.update(piece);
    received += piece.size();
    return {};
  };
  auto start = [&] {
    emptied = {};
    if (::ftruncate(writer, 0) != 0 || ::lseek(writer, 0, SEEK_SET) != 0) emptied = fail_os(errno);
    digest.reset();
    received = 0;
  };
  std::function<void()> tick = [&] {
    if (progress) progress(received);
  };
  Request request{.url = base_ + "/" + path, .path = path, .limit = patch.size, .from = 0, .if_range = {}};
  auto wait = [this](int retries, std::chrono::seconds retry_after) { pause(retries, retry_after); };
  if (auto got = transfer(client_.get(), error_, timing_, request, receive, start, wait, &tick); !got)
    return got;
  if (digest.hex() != patch.sha256) return fail(path + ": the patch came damaged");
  return apply_patch(file->reader.get(), entry->second, name, dir);
}
