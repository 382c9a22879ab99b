/*
 * Sets up the surroundings a test needs and takes them down again: folders, environment variables,
 * signed releases, loopback servers and child processes. In TestServer, put() and the publish
 * calls fill a table of bodies, answer() queues special behaviour by path, and serve() joins the
 * two for a request on a worker thread, with the log and both tables under one mutex. nginx and
 * the S3 server are forked programs that a constructor waits for and a destructor stops. Work that
 * must run apart goes through fork_child(), on which in_child() and as_ordinary_user() build.
 * TestServer::start() sets the port, so url() is of use only after it.
 */
#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "publish/compress.h"

TempDir::TempDir() {
  // mkdtemp writes the chosen letters over the six X's in place, so it needs a writable string,
  // which then holds the folder's real name.
  std::string pattern = (fs::temp_directory_path() / "drovask-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Errors go into ec because a destructor must not throw. A folder gets its rights back before
  // the iterator steps into it, so the order of the loop matters; links are passed over, since
  // changing their permissions would reach the target, perhaps outside this folder.
  std::error_code ec;
  // Tests make folders read-only; give the owner its rights back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
  fs::path p = path_ / rel;
  // An ofstream does not create folders, so "a/b/c.txt" needs a/b to be there first.
  fs::create_directories(p.parent_path());
  spit(p, content);
  return p;
}

std::string slurp(const fs::path& path) {
  // A file that cannot be opened reads as an empty string and not as an error. The wait in
  // S3Server relies on that while its port file does not exist yet.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // The old value is copied into a string, because setenv may change the memory that getenv points
  // to. old_ without a value means that the variable was not set, which differs from set but
  // empty.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  // A variable that was not there before is removed again, not left behind as an empty one.
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

Signer::Signer() : secret_(publish::SecretKey::generate().value()) {}

std::string zstd(std::string_view data, int level) {
  // ZSTD_compressBound is the worst case for this size, so a single call has room enough; the
  // string is cut to the frame's length afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string zstd_unsized(std::string_view data, int window_log) {
  // The deleter frees the context on every way out, also when step() below throws.
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  auto step = [&](ZSTD_EndDirective mode) {
    // in.pos and to.pos move on with each call, so the next one goes on where this one stopped.
    // What comes back depends on the mode: under ZSTD_e_end it is the number of bytes still to be
    // flushed.
    size_t left = ZSTD_compressStream2(ctx.get(), &to, &in, mode);
    if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    return left;
  };
  // Taken in before the end is asked for: told the size at once, the compressor would shrink
  // the window to it.
  step(ZSTD_e_continue);
  // 0 says that the frame is complete, its end included.
  while (step(ZSTD_e_end) > 0) {
  }
  out.resize(to.pos);
  return out;
}

std::string gzip(std::string_view data, std::uint64_t times) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer in place of its
  // own.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buffer[65536];
  for (std::uint64_t i = 0; i < times; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // All repeats go into one stream, and only the last ends it. With times at 0 the loop does not
    // run and an empty string comes back, without even a gzip header.
    int flush = i + 1 == times ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer may mean that more output is waiting, so deflate is called again until it
    // leaves room. For the rounds before the last, that also means the input has been taken in.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  // Two characters a byte, the high half first: 0x3f becomes "3f", and a SHA-256 digest of 32
  // bytes becomes 64 characters.
  for (unsigned i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

// Gives back standard output alone and throws when the command cannot be started or ends with
// anything but 0; run_command() below is for commands whose failure the test wants to look at.
std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[1 << 16];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (!p || pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

std::string noise(size_t size, unsigned seed) {
  // The standard fixes the output of mt19937, so the same size and seed give the same bytes on any
  // machine.
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

std::string client_file(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  // The second half repeats a text of 20 characters, which compresses well. For an odd size the
  // extra byte goes there: 5 gives 2 random bytes and 3 of text.
  for (size_t i = 0; i < size / 2; ++i) out[i] = static_cast<char>(random());
  for (size_t i = size / 2; i < size; ++i) out[i] = "textures and models "[i % 20];
  return out;
}

// Collects standard output and standard error in one string and hands over the exit code through
// `status`, which may be null. The redirection is added at the end of the text, so the shell
// applies it to the last command in it.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

std::string changed(std::string content, size_t at, size_t length, unsigned seed) {
  std::mt19937 random(seed);
  // The size of the content stays as it is: 5 bytes asked for at 8 of a 10-byte string touch only
  // bytes 8 and 9, and an `at` past the end touches nothing.
  for (size_t i = at; i < at + length && i < content.size(); ++i) content[i] = static_cast<char>(random());
  return content;
}

std::string patch_bytes(const std::string& earlier, const std::string& later) {
  // make_patch takes the later content as a file and writes its result to another, so both live in
  // a temporary folder; slurp has read the patch before that folder goes.
  TempDir dir;
  fs::path source = dir.write("later", later);
  if (!publish::make_patch(earlier, source, dir / "patch.zst", 3))
    throw std::runtime_error("make_patch failed");
  return slurp(dir / "patch.zst");
}

std::string manifest_json(const std::map<std::string, std::string>& files,
                          std::optional<std::uint64_t> serial, const PatchListings& patches) {
  nlohmann::ordered_json doc;
  // Keys stay in the order of insertion and names come sorted from the map, so equal input gives
  // equal text. That counts, because the signature is made over these exact bytes.
  if (serial) doc["serial"] = *serial;
  doc["files"] = nlohmann::ordered_json::object();
  for (const auto& [name, content] : files)
    doc["files"][name] = {
        {"size", content.size()}, {"sha256", sha256_hex(content)}, {"packed", zstd(content).size()}};
  // Without patches the key is left out. In an entry, "from" is the digest of the content the
  // patch starts from, while "sha256" and "size" describe the patch's own bytes, not the file it
  // makes.
  if (!patches.empty()) {
    doc["patches"] = nlohmann::ordered_json::object();
    for (const auto& [name, list] : patches)
      for (const auto& p : list)
        doc["patches"][name].push_back(
            {{"from", sha256_hex(p.from)}, {"sha256", sha256_hex(p.bytes)}, {"size", p.bytes.size()}});
  }
  return doc.dump();
}

namespace {

// The log entry of the request this thread is answering, with the log's generation: the
// pre-routing handler notes it and the handler, on the same thread, counts the bytes sent into it.
thread_local std::pair<size_t, size_t> t_logged;

// Holds a server thread until the server goes, or long past any client's patience.
void hold(const std::atomic<bool>& stopping) {
  // 6000 naps of 10 ms, about a minute. Looking at the flag between naps lets the destructor of
  // TestServer finish quickly while connections are still held.
  for (int i = 0; i < 6000 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The first byte of a "bytes=N-" or "bytes=N-M" Range.
std::optional<std::uint64_t> asked_from(const std::string& range) {
  // "bytes=100-199" gives 100: the end of the range is dropped, so serve() sends up to the end of
  // the body. "bytes=-500" gives nothing, since an unsigned number cannot start with a minus, and
  // neither does "bytes=5", which lacks the dash.
  if (!range.starts_with("bytes=")) return std::nullopt;
  std::uint64_t from = 0;
  auto [end, ec] = std::from_chars(range.data() + 6, range.data() + range.size(), from);
  if (ec != std::errc() || end == range.data() + range.size() || *end != '-') return std::nullopt;
  return from;
}

// cpp-httplib (Debian's, built as a library) listens with a backlog of five: a client that opens
// dozens of connections at once, as a proxy in front of an HTTP/2 client does, would see SYNs
// dropped and wait a second for each. Listening again on the same socket widens it.
void widen_backlog(int port) {
  // The listening socket is looked for among the process's own open descriptors, by its port.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    // A descriptor that is no socket fails getsockname and is passed over. Accepted connections
    // share the listener's local port, so SO_ACCEPTCONN has to tell them apart.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening)
      ::listen(fd, 256);
  }
}

}  // namespace

TestServer::TestServer(const fs::path& cert, const fs::path& key) {
  // An empty certificate path selects plain HTTP; https_ remembers the choice for url().
  if (!cert.empty()) {
    server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    https_ = true;
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // A connection that a test stalls holds its thread until the server goes, and a proxy in front
  // opens one for each of the 32 streams of an HTTP/2 client: room for all of them and a score
  // of stalled ones beside.
  server_->new_task_queue = [this] {
    constexpr int kWorkers = 64;
    auto* pool = new httplib::ThreadPool(kWorkers);
    // Every worker has started once each has run a task of its own at the same time.
    auto started = std::make_shared<std::latch>(kWorkers + 1);
    // A task keeps its worker until all 65 parties have arrived, so no worker can take a second
    // one and the 64 tasks need 64 running threads. The 65th party is the thread that makes the
    // pool. The latch is shared because workers may still be leaving it when this function
    // returns.
    for (int i = 0; i < kWorkers; ++i) pool->enqueue([started] { started->arrive_and_wait(); });
    started->arrive_and_wait();
    // Lets start() go on. A promise can be fulfilled only once, so a TestServer listens once in
    // its life.
    pool_made_.set_value();
    return pool;
  };
  // Noted before the answer goes out, so a client that has its answer finds its request here.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    // The size before the push is the index of the entry that is about to be added.
    t_logged = {generation_, log_.size()};
    log_.push_back(Logged{.path = req.path,
                          .range = req.get_header_value("Range"),
                          .if_range = req.get_header_value("If-Range"),
                          .user_agent = req.get_header_value("User-Agent"),
                          .sent = 0,
                          .at = std::chrono::steady_clock::now()});
    ports_.push_back(req.remote_port);
    // Unhandled passes the request on to the registered handlers; the log sees it whichever of
    // them answers.
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// Answers a request from the stored body and the next queued Answer for its path. The checks run
// from the bluntest to the finest: silence, a forced status, the range, the cached copy, and then
// the way the body is sent. The body itself goes out after this method has returned, through the
// writer it leaves with the library.
void TestServer::serve(const httplib::Request& req, httplib::Response& res) {
  Served served;
  Answer a;
  // A copy of this request's place in the log, for the status note and the body writer below.
  auto logged = t_logged;
  {
    std::lock_guard lock(mutex_);
    if (auto it = bodies_.find(req.path); it != bodies_.end()) served = it->second;
    if (auto it = answers_.find(req.path); it != answers_.end() && !it->second.empty()) {
      a = it->second.front();
      // The last queued answer stays and serves all later requests: after answer(path, {503, 200})
      // the first request gets 503 and the following ones 200. A path without a queue gets a
      // default Answer.
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  // Called with the mutex released, so it may itself call put() or requests() on this server. The
  // body has been picked by now, so a put() made here shows only in later requests.
  if (a.meanwhile) a.meanwhile();
  // The status as decided, into the request's line of the log, whichever way this returns.
  struct NoteStatus {
    TestServer& server;
    std::pair<size_t, size_t> logged;
    const httplib::Response& res;
    ~NoteStatus() {
      std::lock_guard lock(server.mutex_);
      // After clear_requests() the index belongs to a log that is gone; the generation tells, and
      // the note is dropped.
      if (server.generation_ == logged.first) server.log_[logged.second].status = res.status;
    }
  } note{*this, logged, res};
  if (a.silent) {
    hold(*stopping_);
    return;
  }
  // The library would answer a Range by itself; this server decides how.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (a.retry_after) res.set_header("Retry-After", std::to_string(a.retry_after));
  // A status other than 200 wins even where a body is stored, and goes out without it; a path
  // without a body gets 404.
  if (a.status != 200 || !served.body) {
    res.status = a.status != 200 ? a.status : 404;
    return;
  }
  const std::string& body = *served.body;
  std::uint64_t from = 0;
  bool partial = false;
  if (auto asked = asked_from(req.get_header_value("Range")); asked && a.ranges) {
    std::string if_range = req.get_header_value("If-Range");
    // Offsets count from zero, so a 10-byte body has nothing to give from 10 on.
    if (*asked >= body.size()) {
      res.status = 416;
      return;
    }
    // When If-Range names another version, the client's part does not fit this body; the range is
    // then ignored and the whole body goes out with 200.
    if (if_range.empty() || if_range == served.etag) from = *asked, partial = true;
  }
  // The test can force where the answer starts, whatever the client asked for. The cap at the
  // body's size keeps the start from lying beyond the end.
  if (a.range_from) from = std::min<std::uint64_t>(*a.range_from, body.size()), partial = true;
  // The tags are compared as whole strings, quotes included; a partial answer does not turn into a
  // 304.
  if (!partial && !req.get_header_value("If-None-Match").empty() &&
      req.get_header_value("If-None-Match") == served.etag) {
    res.status = 304;
    res.set_header("ETag", served.etag);
    return;
  }
  res.status = partial ? 206 : 200;
  // The last position is inclusive: a 10-byte body sent from 4 on gives "bytes 4-9/10".
  if (partial)
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                        "/" + std::to_string(body.size()));
  res.set_header("ETag", served.etag);
  // Only names the encoding: the stored bytes go out as they are.
  if (!a.encoding.empty()) res.set_header("Content-Encoding", a.encoding);

  // Writes the body from `offset` of this answer on, as `a` says; false ends the connection.
  auto slow_since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  // The library calls this after serve() has returned, so whatever it needs is captured by value
  // or by shared pointer. `keep` holds the body even if put() replaces it meanwhile, and
  // slow_since is shared so that copies of the writer agree on when the slow part began.
  auto write = [this, a, from, logged, slow_since, keep = served.body, stopping = stopping_, link = link_](
                   std::uint64_t offset, std::uint64_t room, httplib::DataSink& sink) -> bool {
    const std::string& bytes = *keep;
    // The marks count from the start of this answer, not of the body, so they work the same for a
    // resumed download.
    if (a.cut_after && offset >= *a.cut_after) return false;
    if (a.stall_after && offset >= *a.stall_after) {
      hold(*stopping);
      return false;
    }
    // An endless answer starts over at the end of the body; otherwise a range from 100 with 50
    // bytes sent goes on at byte 150.
    std::uint64_t at = a.endless ? offset % bytes.size() : from + offset;
    if (at >= bytes.size()) return false;  // a Content-Length longer than the body
    // At most 64 KiB a call, however much room there is.
    std::uint64_t n = std::min<std::uint64_t>({room, bytes.size() - at, 64 * 1024});
    // Pieces are cut so that they end exactly at a mark: with cut_after at 100000 and 65536 bytes
    // sent, the next piece has 34464, and the call after that ends the connection.
    if (a.cut_after) n = std::min(n, *a.cut_after - offset);
    if (a.stall_after) n = std::min(n, *a.stall_after - offset);
    // Up to rate_from there is no slowing, and this piece ends there so that the slow part starts
    // at the right byte.
    if (a.rate && offset < a.rate_from) n = std::min(n, a.rate_from - offset);
    if (a.rate && offset >= a.rate_from) {
      // A fiftieth of a second's worth at a time, and at least one byte, so that a very low rate
      // still moves on.
      n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(a.rate / 50, 1));
      if (!*slow_since) *slow_since = std::chrono::steady_clock::now();
      // The due time is reckoned from the start of the slow part, so a late wake-up is made good
      // by the next piece. At 1000 bytes a second, the piece that starts 500 bytes in is due half
      // a second after it.
      auto due = **slow_since + std::chrono::microseconds((offset - a.rate_from) * 1000000 / a.rate);
      std::this_thread::sleep_until(due);
    }
    // Without a link rate this stays at the clock's epoch, and the sleep below returns at once.
    std::chrono::steady_clock::time_point turn{};
    {
      std::lock_guard lock(link->mutex);
      if (link->rate) {
        // Small pieces, so that the answers sharing the link take turns on it.
        n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(link->rate / 100, 1));
        // An answer books the link from the moment it is next free, and moves that moment on by
        // the time its piece takes: 1000 bytes at 100000 a second take 10 ms. The sleep comes
        // after the lock is released, so other answers can book their turns behind this one.
        turn = std::max(std::chrono::steady_clock::now(), link->free);
        link->free = turn + std::chrono::nanoseconds(n * 1'000'000'000 / link->rate);
      }
    }
    std::this_thread::sleep_until(turn);
    {
      std::lock_guard lock(mutex_);
      // Counted before the write, so a client that holds the bytes finds them in sent(). An answer
      // that outlives clear_requests() no longer counts.
      if (generation_ == logged.first) log_[logged.second].sent += n;
    }
    return sink.write(bytes.data() + at, static_cast<size_t>(n));
  };
  if (a.endless) {
    // The writer takes the offset modulo the body's size, which must not be zero.
    if (body.empty()) return;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [write](size_t offset, httplib::DataSink& sink) { return write(offset, UINT64_MAX, sink); });
    return;
  }
  if (a.no_length) {
    // As an HTTP/1.0 server would: the body ends where the connection closes.
    res.set_content_provider("application/octet-stream", [write](size_t offset, httplib::DataSink& sink) {
      // Nothing here says that the content is complete: the writer returns false once the body is
      // used up, and that closes the connection.
      if (!write(offset, UINT64_MAX, sink)) return false;
      return true;
    });
    return;
  }
  // The announced length may differ from what is left. With 10 bytes left and a length of 20, the
  // client gets 10 and then a closed connection.
  std::uint64_t length = a.length.value_or(body.size() - from);
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [write](size_t offset, size_t room, httplib::DataSink& sink) { return write(offset, room, sink); });
}

// The writer reads the rate anew for each piece, so a change reaches answers already under way; 0
// lifts the limit.
void TestServer::limit_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(link_->mutex);
  link_->rate = bytes_per_second;
}

void TestServer::start() {
  // Last, so that handlers a test added come first.
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // From here on the port is known, but nothing is answered until the thread below runs.
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
  widen_backlog(port_);
  auto pool_made = pool_made_.get_future();
  // listen_after_bind returns only when the server stops, so it gets a thread of its own, which
  // the destructor joins.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop() before the listening loop runs would be lost and leave the thread running.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The listening thread starts its workers after it says it runs. A test that forks must not
  // do so while threads are starting: a child that then makes threads of its own could wait
  // for ever on a lock held at the fork (the sanitizers' thread registry, for one).
  pool_made.wait();
}

TestServer::~TestServer() {
  *stopping_ = true;
  // The flag is set before this so that workers waiting in hold() leave soon; the listening thread
  // waits for its workers before it ends.
  server_->stop();
  // Not joinable when start() was not called.
  if (thread_.joinable()) thread_.join();
}

void TestServer::put(const std::string& path, std::string body) {
  // The tag comes from the content, so the same body put again keeps its tag and a changed one
  // gets a new tag. It is worked out before the body is moved away, and outside the lock.
  std::string etag = "\"" + sha256_hex(body).substr(0, 32) + "\"";
  std::lock_guard lock(mutex_);
  // The pointer is replaced, not the string behind it: answers being sent go on with the old
  // bytes.
  bodies_[path] = Served{std::make_shared<const std::string>(std::move(body)), std::move(etag)};
}

void TestServer::put_tree(const std::string& prefix, const fs::path& dir) {
  // A file a/b.txt below `dir` with the prefix "/x" is served at "/x/a/b.txt".
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      put(prefix + "/" + fs::relative(e.path(), dir).generic_string(), slurp(e.path()));
}

void TestServer::answer(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  // Replaces what was queued for the path; an empty list brings back the default answer.
  answers_[path].assign(answers.begin(), answers.end());
}

void TestServer::publish(const std::string& prefix, const std::map<std::string, std::string>& files,
                         const Signer& signer, std::optional<std::uint64_t> serial,
                         const PatchListings& patches) {
  // The signature has to cover the very text that is hosted, so the manifest is built once and
  // used for both.
  std::string manifest = manifest_json(files, serial, patches);
  put(prefix + "/manifest.json", manifest);
  put(prefix + "/manifest.sig", signer.sign(manifest));
  // The same call with the same level as in manifest_json(), so the "packed" size given there fits
  // these bytes.
  for (const auto& [name, content] : files) put(prefix + "/files/" + name + ".zst", zstd(content));
  for (const auto& [name, list] : patches)
    for (const auto& p : list) put(prefix + "/patches/" + name + "/" + sha256_hex(p.from) + ".zst", p.bytes);
}

void TestServer::publish_objects(const std::string& prefix, const std::map<std::string, std::string>& files,
                                 const Signer& signer, std::uint64_t serial) {
  // The manifest is read back to add a key, so signing has to wait until it is written out again.
  // Files with equal content end up at one path, since the object's name depends on the content
  // alone.
  auto doc = nlohmann::ordered_json::parse(manifest_json(files, serial));
  doc["objects"] = "objects";
  std::string manifest = doc.dump();
  put(prefix + "/manifest.json", manifest);
  put(prefix + "/manifest.sig", signer.sign(manifest));
  for (const auto& [name, content] : files) put(object_of(prefix, content), zstd(content));
}

std::string TestServer::object_of(const std::string& prefix, const std::string& content) {
  // The digest is that of the plain content, although the object served there is compressed.
  return prefix + "/objects/" + sha256_hex(content) + ".zst";
}

std::string TestServer::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> TestServer::requests() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& l : log_) paths.push_back(l.path);
  return paths;
}

std::vector<Logged> TestServer::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

std::uint64_t TestServer::sent(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Adds up all requests for this path since the last clear, so a download resumed after a break
  // counts both its parts.
  std::uint64_t n = 0;
  for (const auto& l : log_)
    if (l.path == path) n += l.sent;
  return n;
}

// One port for each request, not for each connection: two requests on a connection that was kept
// open give the same port twice.
std::vector<int> TestServer::client_ports() {
  std::lock_guard lock(mutex_);
  return ports_;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
  ports_.clear();
  // Answers still being sent hold an index into the old log; the new number tells them not to use
  // it.
  ++generation_;
}

std::pair<fs::path, fs::path> make_certificate(const fs::path& dir, const std::string& name,
                                               const std::string& san, int days, const std::string& extra) {
  fs::path cert = dir / (name + ".crt"), key = dir / (name + ".key");
  // Makes a self-signed P-256 certificate with a key that has no passphrase. The paths are quoted
  // for the shell, while `san` and `extra` go in as they are, so `extra` can carry several
  // options.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                    key.string() + "' -out '" + cert.string() + "' -days " + std::to_string(days) +
                    " -subj /CN=drovask-test -addext subjectAltName=" + san + " " + extra +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed: " + cmd);
  return {cert, key};
}

namespace {

// A port on 127.0.0.1 that nobody listens on now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The kernel picks the port because sin_port is zero; 0 stays when that fails, and
  // Nginx::start() then does nothing.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A connection that is made and closed at once is proof enough of a listener; no TLS is spoken.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Nginx::Nginx(const fs::path& work, const fs::path& root, const fs::path& cert, const fs::path& key)
    : work_(work), port_(free_port()) {
  // Lands inside the server block, which start() closes itself; any block opened in this text must
  // be closed in it too, as the caching form does with its location.
  start("root " + root.string() + ";\n", cert, key);
}

Nginx::Nginx(const fs::path& work, const NginxCache& cache, const fs::path& cert, const fs::path& key)
    : work_(work), port_(free_port()) {
  std::string w = work_.string();
  // Cached by the whole path whatever the Range asked: nginx fetches whole answers and serves
  // ranges from them. A cache that keeps everything for a day stands for a content delivery
  // network set to keep answers longer than the origin says.
  std::string keep_all =
      cache.ignore_cache_control
          ? "    proxy_ignore_headers Cache-Control Expires;\n    proxy_cache_valid 200 1d;\n"
          : "";
  // The cache's folder and zone have to be declared at the http level, so they travel apart from
  // the location that uses them, and the zone's name must match in both.
  start(
      "location / {\n    proxy_pass " + cache.origin + ";\n    proxy_http_version 1.1;\n" +
          "    proxy_set_header Connection \"\";\n    proxy_cache drovask;\n    proxy_cache_key $uri;\n" +
          keep_all + "  }\n",
      cert, key,
      "  proxy_cache_path " + w + "/cache levels=1:2 keys_zone=drovask:4m inactive=1d use_temp_path=off;\n");
}

void Nginx::start(const std::string& serving, const fs::path& cert, const fs::path& key,
                  const std::string& http) {
  const char* nginx = "/usr/sbin/nginx";
  // Leaves pid_ at -1, so started() is false and a test can see that there is no nginx.
  if (port_ == 0 || ::access(nginx, X_OK) != 0) return;
  fs::create_directories(work_);
  std::string w = work_.string();
  // One process, which stays in the foreground and never changes its user: it reads the test's
  // own folders.
  spit(work_ / "nginx.conf",
       "master_process off;\ndaemon off;\nworker_processes 1;\npid " + w + "/nginx.pid;\nerror_log " + w +
           "/error.log;\nevents { worker_connections 512; }\n"
           "http {\n  log_format drovask '$connection $server_protocol $status $uri "
           "$upstream_cache_status';\n"
           "  access_log " +
           w + "/access.log drovask;\n" + http + "  client_body_temp_path " + w +
           "/body;\n  proxy_temp_path " + w +
           "/proxy;\n"
           "  fastcgi_temp_path " +
           w + "/fastcgi;\n  uwsgi_temp_path " + w +
           "/uwsgi;\n"
           "  scgi_temp_path " +
           w +
           "/scgi;\n  default_type application/octet-stream;\n"
           "  server {\n    listen 127.0.0.1:" +
           std::to_string(port_) +
           " ssl http2;\n"
           "    ssl_certificate " +
           cert.string() + ";\n    ssl_certificate_key " + key.string() + ";\n  " + serving + "  }\n}\n");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(nginx, nginx, "-p", w.c_str(), "-e", (w + "/error.log").c_str(), "-c",
            (w + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    // Only a failed exec gets here. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  // Tries for about five seconds. When the child has ended, waitpid has reaped it, and pid_ must
  // go back to -1: the destructor would otherwise signal a number that the system may have given
  // to another process.
  for (int i = 0; i < 500 && !accepts(port_); ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Nginx::~Nginx() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // After this nginx is gone and no longer writes to its folder, which can then be removed.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string Nginx::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Nginx::Logged> Nginx::log() const {
  std::vector<Logged> out;
  std::istringstream lines(slurp(work_ / "access.log"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Logged l;
    // In the order of log_format in start(): a line "7 HTTP/2.0 200 /a.zst HIT" fills the five
    // fields from left to right.
    fields >> l.connection >> l.protocol >> l.status >> l.path >> l.cache;
    out.push_back(std::move(l));
  }
  return out;
}

S3Server::S3Server(const fs::path& work) : work_(work) {
  fs::path serve = fs::path(DROVASK_SOURCE_DIR) / "tests/s3/serve.js";
  // Without the installed npm package nothing is started, and port_ stays 0.
  if (!fs::exists(serve.parent_path() / "node_modules/s3rver")) return;
  fs::create_directories(work_ / "data");
  spit(work_ / "requests.log", "");
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's standard output becomes the port file, which the parent polls below; what it
    // reports as errors goes into a file beside it.
    int out = ::open((work_ / "port").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((work_ / "error.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execlp("node", "node", serve.c_str(), (work_ / "data").c_str(), (work_ / "requests.log").c_str(),
             (work_ / "hold").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  // Waits about ten seconds at most. If the port is not told by then, started() is false, but pid_
  // is kept so that the destructor still stops the child.
  for (int i = 0; i < 1000 && port_ == 0; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::istringstream line(slurp(work_ / "port"));
    std::string word;
    // Accepts only "port N". Any other first word may have put a number into port_, so it is set
    // back before the next try.
    if (line >> word >> port_ && word == "port") break;
    port_ = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

S3Server::~S3Server() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

std::string S3Server::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<S3Server::Logged> S3Server::requests() const {
  std::vector<Logged> out;
  std::istringstream lines(slurp(work_ / "requests.log"));
  size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    // After a clear that counted five lines, reading starts with the sixth, where n is 5.
    if (n < skipped_) continue;
    std::istringstream fields(line);
    Logged l;
    fields >> l.method >> l.path >> l.length;
    out.push_back(std::move(l));
  }
  return out;
}

void S3Server::clear_requests() {
  std::istringstream lines(slurp(work_ / "requests.log"));
  // Counted from the top each time, so the file itself, which the server is writing, stays
  // untouched.
  skipped_ = 0;
  for (std::string line; std::getline(lines, line);) ++skipped_;
}

void S3Server::hold(bool on) {
  std::error_code ec;
  // The file's presence is the switch; its path was handed to the server on the command line.
  if (on) spit(work_ / "hold", "");
  else fs::remove(work_ / "hold", ec);
}

RcloneRemote::RcloneRemote(const S3Server& s3, const fs::path& work) {
  fs::create_directories(work);
  spit(work / "rclone.conf", "");
  // rclone reads RCLONE_CONFIG_S3_* as the settings of a remote named "s3". Path style puts the
  // bucket into the path, as a host name made from the bucket would not lead to 127.0.0.1.
  const std::pair<const char*, std::string> settings[] = {
      {"RCLONE_CONFIG", (work / "rclone.conf").string()},
      {"RCLONE_CONFIG_S3_TYPE", "s3"},
      {"RCLONE_CONFIG_S3_PROVIDER", "Other"},
      {"RCLONE_CONFIG_S3_ENDPOINT", s3.url()},
      {"RCLONE_CONFIG_S3_ACCESS_KEY_ID", "S3RVER"},
      {"RCLONE_CONFIG_S3_SECRET_ACCESS_KEY", "S3RVER"},
      {"RCLONE_CONFIG_S3_FORCE_PATH_STYLE", "true"},
  };
  // Kept by pointer: if the vector held the objects themselves, its growth would copy them and
  // destroy the sources, which would undo the settings at once.
  for (const auto& [name, value] : settings) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  // The machine's own certificate bundle for AWS clients would stop rclone's plain http client.
  env_.push_back(std::make_unique<ScopedEnv>("AWS_CA_BUNDLE", std::nullopt));
}

#ifdef __linux__
SmallFs::SmallFs(const fs::path& dir, const std::string& options) : dir_(dir) {
  fs::create_directories(dir);
  // Mounting is not even tried without root. When it fails, the folder is there all the same, but
  // on the ordinary disk, and mounted() says false.
  mounted_ = geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFs::~SmallFs() {
  // A detached mount disappears from the tree at once, even if a file on it is still open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallFs::remount(const std::string& options) {
  ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str());
}
#else
// Elsewhere the tests that need one skip, or run on the ordinary disk.
SmallFs::SmallFs(const fs::path& dir, const std::string&) : dir_(dir) { fs::create_directories(dir); }
SmallFs::~SmallFs() = default;
void SmallFs::remount(const std::string&) {}
#endif

fs::path testdata() { return fs::path(DROVASK_SOURCE_DIR) / "tests/data"; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  // A missing folder throws here, unlike in files_below(), which answers it with an empty map.
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  // The type is asked of the entry itself, so a link to a file is left out, and the iterator does
  // not enter linked folders by default.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.symlink_status().type() == fs::file_type::regular)
      out[fs::relative(e.path(), dir).string()] = sha256_hex(slurp(e.path()));
  return out;
}

std::vector<std::string> temporaries(const fs::path& dir) {
  // Written out here rather than asked of the launcher, so that a change of its form that
  // the sweep followed and the makers did not still shows.
  static const std::regex kForms(R"(\..+\.[a-z0-9]{8}(:part)?)");
  std::vector<std::string> out;
  std::error_code ec;
  // The whole name has to match: ".gta3.img.a1b2c3d4:part" does, ".a1b2c3d4" does not, since it
  // has no name before the last dot. A missing folder sets ec, which ends the loop before it
  // starts.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
    if (std::regex_match(it->path().filename().string(), kForms))
      out.push_back(it->path().lexically_relative(dir).string());
  return out;
}

OtherFileSystem::OtherFileSystem(const fs::path& here) {
  struct statvfs shm {
  }, mine{};
  // Differing file system ids are what makes the folder useful. If either cannot be read or they
  // are equal, path() stays empty and the test has to do without.
  if (statvfs("/dev/shm", &shm) != 0 || statvfs(here.c_str(), &mine) != 0 || shm.f_fsid == mine.f_fsid)
    return;
  std::string pattern = "/dev/shm/drovask-test-XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
}

OtherFileSystem::~OtherFileSystem() {
  std::error_code ec;
  if (path_) fs::remove_all(*path_, ec);
}

void make_sa(const fs::path& dir) {
  for (const char* rel : {"models/gta3.img", "data/gta.dat", "audio/CONFIG/BankLkup.dat"}) {
    // Each file's content names its own path, so no two are alike and a mix-up would show in their
    // digests.
    fs::create_directories((dir / rel).parent_path());
    spit(dir / rel, std::string("content of ") + rel);
  }
}

namespace {

// Whether every thread of this process but the calling one is asleep. Where there is no
// /proc/self/task to tell, they are taken to be.
bool other_threads_asleep() {
#ifdef __linux__
  std::error_code ec;
  std::string self = std::to_string(::gettid());
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    // The calling thread is running at this moment and would make the answer false each time.
    if (it->path().filename() == self) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) S ...": the state follows the last parenthesis.
    auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;  // gone meanwhile
    // In "4242 (a b) S 1" this is the S. The search runs from the right because a thread's name
    // may itself contain a parenthesis.
    char state = line[name_end + 2];
    // Sleeping, stopped and ended threads count as asleep. One that runs (R) or waits in the
    // kernel without being interruptible (D) does not.
    if (state != 'S' && state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
  }
#endif
  return true;
}

}  // namespace

pid_t fork_child(const std::function<void()>& body) {
  // A fork copies the calling thread alone, and any lock another thread holds at that instant
  // stays held in the child for ever: a test server's thread that is just starting or answering
  // holds the allocator's lock now and then, under the sanitizers too, and the child then hangs
  // at its first allocation.
  for (int tries = 0; tries < 200 && !other_threads_asleep(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // After 200 tries, about two seconds, the fork is made even if some thread is still awake. The
  // caller gets the process id and has to wait for the child itself.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    body();
    _exit(0);  // no at-exit work of the test process in the child
  }
  return pid;
}

// Runs `body` in a forked child and brings its string back through a pipe. Changes that the body
// makes to memory stay in the child; a child that fails or overruns its time becomes an exception
// here.
std::string in_child(const std::function<std::string()>& body, unsigned seconds) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork_child([&] {
    ::close(fds[0]);
    // The default action of SIGALRM ends the child, and the parent knows it by that signal below.
    // With 0 seconds no alarm is set.
    alarm(seconds);
    std::string out = body();
    for (std::string_view rest = out; !rest.empty();) {
      // A pipe may take only part of a long string, so the rest is offered again.
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) _exit(3);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads until the last write end is closed, which is why the parent has just closed its own. It
  // comes before waitpid because a child with more output than the pipe holds cannot end until
  // someone reads.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    throw std::runtime_error("the child was still running after " + std::to_string(seconds) + " s");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the child failed, status " + std::to_string(status));
  return out;
}

void become_ordinary_user() {
  // The user id goes last: once it is given up, the process may no longer change its groups. A
  // failure ends the process with 2, so this is for a child, where in_child() reports it.
  if (setgroups(0, nullptr) != 0 || setgid(kOrdinaryUser) != 0 || setuid(kOrdinaryUser) != 0) _exit(2);
}

void give_to_ordinary_user(const fs::path& owned) {
  // Only root can give files away; any other user goes on owning what it made.
  if (geteuid() != 0) return;
  // The folder itself is done first, as the iterator gives only what lies below it. lchown changes
  // a link and not what it points to.
  if (lchown(owned.c_str(), kOrdinaryUser, kOrdinaryUser) != 0) throw std::runtime_error("lchown failed");
  for (auto& e : fs::recursive_directory_iterator(owned))
    if (lchown(e.path().c_str(), kOrdinaryUser, kOrdinaryUser) != 0)
      throw std::runtime_error("lchown failed");
}

std::string as_ordinary_user(const std::function<std::string()>& body) {
  // A test that does not run as root is already an ordinary user, so the body runs in this
  // process. Under root it runs in a child, so the body should pass on its findings only through
  // the returned string.
  if (geteuid() != 0) return body();
  return in_child([&] {
    become_ordinary_user();
    return body();
  });
}

std::string as_ordinary_user(const fs::path& owned, const std::function<std::string()>& body) {
  // The files have to change hands first, while the process is still root.
  give_to_ordinary_user(owned);
  return as_ordinary_user(body);
}
