#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <latch>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fixture_files.h"

namespace {

// The log entry of the request this thread is answering, with the log's generation: the
// pre-routing handler notes it and the handler, on the same thread, counts the bytes sent into it.
thread_local std::pair<size_t, size_t> t_logged;

// Holds a server thread until the server goes, or long past any client's patience.
void hold(const std::atomic<bool>& stopping) {
  for (int i = 0; i < 6000 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The first byte of a "bytes=N-" or "bytes=N-M" Range.
std::optional<std::uint64_t> asked_from(const std::string& range) {
  if (!range.starts_with("bytes=")) return std::nullopt;
  std::uint64_t from = 0;
  auto [end, ec] = std::from_chars(range.data() + 6, range.data() + range.size(), from);
  if (ec != std::errc() || end == range.data() + range.size() || *end != '-') return std::nullopt;
  return from;
}

// The last byte of a "bytes=N-M" Range, when it names one.
std::optional<std::uint64_t> asked_to(const std::string& range) {
  size_t dash = range.find('-');
  if (!range.starts_with("bytes=") || dash == std::string::npos || dash + 1 >= range.size())
    return std::nullopt;
  std::uint64_t to = 0;
  auto [end, ec] = std::from_chars(range.data() + dash + 1, range.data() + range.size(), to);
  if (ec != std::errc() || end != range.data() + range.size()) return std::nullopt;
  return to;
}

// cpp-httplib (Debian's, built as a library) listens with a backlog of five: a client that opens
// dozens of connections at once, as a proxy in front of an HTTP/2 client does, would see SYNs
// dropped and wait a second for each. Listening again on the same socket widens it.
void widen_backlog(int port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t size = sizeof addr;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0 && addr.sin_family == AF_INET &&
        ntohs(addr.sin_port) == port &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 && listening)
      ::listen(fd, 256);
  }
}

}  // namespace

TestServer::TestServer(const fs::path& cert, const fs::path& key) {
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
    for (int i = 0; i < kWorkers; ++i) pool->enqueue([started] { started->arrive_and_wait(); });
    started->arrive_and_wait();
    pool_made_.set_value();
    return pool;
  };
  // Noted before the answer goes out, so a client that has its answer finds its request here.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    t_logged = {generation_, log_.size()};
    log_.push_back(Logged{.path = req.path,
                          .range = req.get_header_value("Range"),
                          .if_range = req.get_header_value("If-Range"),
                          .user_agent = req.get_header_value("User-Agent"),
                          .sent = 0,
                          .at = std::chrono::steady_clock::now()});
    ports_.push_back(req.remote_port);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void TestServer::serve(const httplib::Request& req, httplib::Response& res) {
  Served served;
  Answer a;
  auto logged = t_logged;
  {
    std::lock_guard lock(mutex_);
    if (auto it = bodies_.find(req.path); it != bodies_.end()) served = it->second;
    if (auto it = answers_.find(req.path); it != answers_.end() && !it->second.empty()) {
      a = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  if (a.meanwhile) a.meanwhile();
  // The status as decided, into the request's line of the log, whichever way this returns.
  struct NoteStatus {
    TestServer& server;
    std::pair<size_t, size_t> logged;
    const httplib::Response& res;
    ~NoteStatus() {
      std::lock_guard lock(server.mutex_);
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
  if (a.status != 200 || !served.body) {
    res.status = a.status != 200 ? a.status : 404;
    return;
  }
  const std::string& body = *served.body;
  std::uint64_t from = 0, end = body.size();  // the answer's bytes are [from, end) of the body
  bool partial = false;
  if (auto to = asked_to(req.get_header_value("Range")); to && a.ranges && a.range_end)
    end = std::min<std::uint64_t>(*to + 1, end);
  if (auto asked = asked_from(req.get_header_value("Range")); asked && a.ranges) {
    std::string if_range = req.get_header_value("If-Range");
    if (*asked >= body.size()) {
      res.status = 416;
      return;
    }
    if (if_range.empty() || if_range == served.etag) from = *asked, partial = true;
  }
  if (a.range_from) from = std::min<std::uint64_t>(*a.range_from, body.size()), partial = true;
  if (from >= end) end = body.size();
  if (!partial && !req.get_header_value("If-None-Match").empty() &&
      req.get_header_value("If-None-Match") == served.etag) {
    res.status = 304;
    res.set_header("ETag", served.etag);
    return;
  }
  res.status = partial ? 206 : 200;
  if (partial)
    res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(end - 1) + "/" +
                                        std::to_string(body.size()));
  res.set_header("ETag", served.etag);
  if (!a.encoding.empty()) res.set_header("Content-Encoding", a.encoding);

  // Writes the body from `offset` of this answer on, as `a` says; false ends the connection.
  auto slow_since = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto write = [this, a, from, end, logged, slow_since, keep = served.body, stopping = stopping_,
                link = link_](std::uint64_t offset, std::uint64_t room, httplib::DataSink& sink) -> bool {
    const std::string& bytes = *keep;
    if (a.cut_after && offset >= *a.cut_after) return false;
    if (a.stall_after && offset >= *a.stall_after) {
      hold(*stopping);
      return false;
    }
    std::uint64_t at = a.endless ? offset % bytes.size() : from + offset;
    if (at >= end) return false;  // a Content-Length longer than the body
    std::uint64_t n = std::min<std::uint64_t>({room, end - at, 64 * 1024});
    if (a.cut_after) n = std::min(n, *a.cut_after - offset);
    if (a.stall_after) n = std::min(n, *a.stall_after - offset);
    if (a.rate && offset < a.rate_from) n = std::min(n, a.rate_from - offset);
    if (a.rate && offset >= a.rate_from) {
      n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(a.rate / 50, 1));
      if (!*slow_since) *slow_since = std::chrono::steady_clock::now();
      auto due = **slow_since + std::chrono::microseconds((offset - a.rate_from) * 1000000 / a.rate);
      std::this_thread::sleep_until(due);
    }
    std::chrono::steady_clock::time_point turn{};
    {
      std::lock_guard lock(link->mutex);
      if (link->rate) {
        // Small pieces, so that the answers sharing the link take turns on it.
        n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(link->rate / 100, 1));
        turn = std::max(std::chrono::steady_clock::now(), link->free);
        link->free = turn + std::chrono::nanoseconds(n * 1'000'000'000 / link->rate);
      }
    }
    std::this_thread::sleep_until(turn);
    {
      std::lock_guard lock(mutex_);
      if (generation_ == logged.first) log_[logged.second].sent += n;
    }
    return sink.write(bytes.data() + at, static_cast<size_t>(n));
  };
  if (a.endless) {
    if (body.empty()) return;
    res.set_chunked_content_provider(
        "application/octet-stream",
        [write](size_t offset, httplib::DataSink& sink) { return write(offset, UINT64_MAX, sink); });
    return;
  }
  if (a.no_length) {
    // As an HTTP/1.0 server would: the body ends where the connection closes.
    res.set_content_provider("application/octet-stream", [write](size_t offset, httplib::DataSink& sink) {
      if (!write(offset, UINT64_MAX, sink)) return false;
      return true;
    });
    return;
  }
  std::uint64_t length = a.length.value_or(end - from);
  res.set_content_provider(
      static_cast<size_t>(length), "application/octet-stream",
      [write](size_t offset, size_t room, httplib::DataSink& sink) { return write(offset, room, sink); });
}

void TestServer::limit_rate(std::uint64_t bytes_per_second) {
  std::lock_guard lock(link_->mutex);
  link_->rate = bytes_per_second;
}

void TestServer::start() {
  // Last, so that handlers a test added come first.
  server_->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a test server");
  widen_backlog(port_);
  auto pool_made = pool_made_.get_future();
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
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestServer::put(const std::string& path, std::string body) {
  std::string etag = "\"" + sha256_hex(body).substr(0, 32) + "\"";
  std::lock_guard lock(mutex_);
  bodies_[path] = Served{std::make_shared<const std::string>(std::move(body)), std::move(etag)};
}

void TestServer::put_tree(const std::string& prefix, const fs::path& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file())
      put(prefix + "/" + fs::relative(e.path(), dir).generic_string(), slurp(e.path()));
}

void TestServer::answer(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  answers_[path].assign(answers.begin(), answers.end());
}

void TestServer::publish(const std::string& prefix, const std::map<std::string, std::string>& files,
                         const Signer& signer, std::optional<std::uint64_t> serial,
                         const PatchListings& patches) {
  std::string manifest = manifest_json(files, serial, patches);
  put(prefix + "/manifest.json", manifest);
  put(prefix + "/manifest.sig", signer.sign(manifest));
  for (const auto& [name, content] : files) put(prefix + "/files/" + name + ".zst", zstd(content));
  for (const auto& [name, list] : patches)
    for (const auto& p : list) put(prefix + "/patches/" + name + "/" + sha256_hex(p.from) + ".zst", p.bytes);
}

void TestServer::publish_objects(const std::string& prefix, const std::map<std::string, std::string>& files,
                                 const Signer& signer, std::uint64_t serial) {
  auto doc = nlohmann::ordered_json::parse(manifest_json(files, serial));
  doc["objects"] = "objects";
  std::string manifest = doc.dump();
  put(prefix + "/manifest.json", manifest);
  put(prefix + "/manifest.sig", signer.sign(manifest));
  for (const auto& [name, content] : files) put(object_of(prefix, content), zstd(content));
}

std::string TestServer::object_of(const std::string& prefix, const std::string& content) {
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
  std::uint64_t n = 0;
  for (const auto& l : log_)
    if (l.path == path) n += l.sent;
  return n;
}

std::vector<int> TestServer::client_ports() {
  std::lock_guard lock(mutex_);
  return ports_;
}

void TestServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
  ports_.clear();
  ++generation_;
}

std::pair<fs::path, fs::path> make_certificate(const fs::path& dir, const std::string& name,
                                               const std::string& san, int days, const std::string& extra) {
  fs::path cert = dir / (name + ".crt"), key = dir / (name + ".key");
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                    key.string() + "' -out '" + cert.string() + "' -days " + std::to_string(days) +
                    " -subj /CN=drovask-test -addext subjectAltName=" + san + " " + extra +
                    " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed: " + cmd);
  return {cert, key};
}

std::pair<fs::path, fs::path> dated_certificate(const fs::path& dir, const std::string& name,
                                                const std::string& san, long from, long to) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("drovask-test"), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  fs::path crt = dir / (name + ".crt"), pem = dir / (name + ".key");
  FILE* f = fopen(crt.c_str(), "wb");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(pem.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {crt, pem};
}
