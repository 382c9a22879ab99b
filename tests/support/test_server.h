// The HTTP(S) server of the tests on 127.0.0.1 (TestServer), how it answers a path (Answer) and
// what it logs of each request (Logged), a self-signed certificate for it, and the launcher's
// timing shortened for tests (kQuick).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "release_bytes.h"
#include "update/timing.h"

namespace fs = std::filesystem;

// Timing for tests: less than a KiB in a second is a stall, retries follow at once, a manifest
// is asked for again a tenth of a second after a signature that did not match, the other
// servers have two seconds for theirs once one server has given a good manifest, and no one
// waits for the network (the tests of that wait set their own).
inline const update::Timing kQuick{
    .stall = std::chrono::seconds(1),
    .stall_floor = 1024,
    .retry_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
    .manifest_grace = std::chrono::seconds(2),
    .republish_pause = std::chrono::milliseconds(100),
    .network_wait = std::chrono::milliseconds(0)};

// How the test server answers one request for a path. The default is a sound whole answer
// (or a sound 206 to a Range); each field makes it misbehave in one way.
struct Answer {
  int status = 200;                            // any other status answers without a body (503, 404, …)
  int retry_after = 0;                         // seconds, sent as Retry-After when not 0
  bool ranges = true;                          // false: a Range is ignored and the whole body comes with 200
  std::optional<std::uint64_t> range_from{};   // a 206 from this byte, whatever was asked
  bool range_end = true;                       // false: a bounded Range is answered to the body's end
  std::optional<std::uint64_t> stall_after{};  // this many body bytes, then nothing, the connection held
  std::optional<std::uint64_t> cut_after{};    // this many body bytes, then the connection closed
  bool endless = false;                        // the body again and again, chunked, without end
  std::optional<std::uint64_t> length{};       // a Content-Length of this, whatever the body holds
  bool no_length = false;                      // no Content-Length: the body ends where the connection closes
  std::string encoding{};                      // a Content-Encoding header; the body goes as put
  std::uint64_t rate = 0;                      // bytes a second at most, when not 0
  std::uint64_t rate_from = 0;                 // the rate holds from this many body bytes on
  bool silent = false;                         // no answer at all, the connection held
  std::function<void()> meanwhile{};           // run as the request arrives, before it is answered
};

// One request as the server saw it.
struct Logged {
  std::string path, range, if_range;  // the Range and If-Range headers, empty when absent
  int status = 0;                     // of the answer, as far as the server decided it
  std::string user_agent;             // the User-Agent header
  std::uint64_t sent = 0;             // body bytes handed to the connection
  std::chrono::steady_clock::time_point at;
};

// A server on 127.0.0.1 with a random port, serving bodies by path, logging every request. It
// answers 304 to a request whose If-None-Match names the body's ETag.
// Tests may add their own handlers before `start`; the paths they serve are logged without
// their bytes.
class TestServer {
 public:
  // With `cert` and `key` (PEM files) it speaks HTTPS.
  TestServer(const fs::path& cert = {}, const fs::path& key = {});
  ~TestServer();

  void start();
  // Serves `body` at `path` (below the root, beginning with "/"), with an ETag of its digest.
  void put(const std::string& path, std::string body);
  // Serves every file below `dir` at `prefix`/<its path below `dir`>, as a static server would.
  void put_tree(const std::string& prefix, const fs::path& dir);
  // The coming requests for `path` get these answers, one each; the last one stays for all
  // that follow.
  void answer(const std::string& path, std::vector<Answer> answers);
  // Every body, of all answers together, goes at `bytes_per_second` at most (0: no limit), as
  // over one slow link.
  void limit_rate(std::uint64_t bytes_per_second);
  // Publishes a release below `prefix` (for example "/game/macos") as the publisher lays it out:
  // the manifest signed by `signer`, naming the objects folder "objects", each file's zstd
  // object there by its digest.
  void publish_objects(const std::string& prefix, const std::map<std::string, std::string>& files,
                       const Signer& signer, std::uint64_t serial);
  // The path of the object of `content` below `prefix`.
  static std::string object_of(const std::string& prefix, const std::string& content);
  // Publishes a release below `prefix` (for example "/game/macos"): the manifest signed by
  // `signer`, one zstd file per entry, and the patches listed.
  void publish(const std::string& prefix, const std::map<std::string, std::string>& files,
               const Signer& signer, std::optional<std::uint64_t> serial = std::nullopt,
               const PatchListings& patches = {});
  std::string url(const std::string& path = "") const;
  std::vector<std::string> requests();
  std::vector<Logged> log();
  // The body bytes sent for `path` in all.
  std::uint64_t sent(const std::string& path);
  // The client ports the requests came from, one per request: equal ports, one connection.
  std::vector<int> client_ports();
  void clear_requests();
  httplib::Server& raw() { return *server_; }

 private:
  struct Served {
    std::shared_ptr<const std::string> body;
    std::string etag;
  };
  void serve(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::promise<void> pool_made_;
  int port_ = 0;
  bool https_ = false;
  std::mutex mutex_;
  std::map<std::string, Served> bodies_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Logged> log_;
  size_t generation_ = 0;  // of the log, one more at each clear
  std::vector<int> ports_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  // The link shared by all answers: its rate, and when it is free for the next bytes.
  struct Link {
    std::mutex mutex;
    std::uint64_t rate = 0;
    std::chrono::steady_clock::time_point free{};
  };
  std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

// Makes a self-signed certificate for 127.0.0.1 (or `host`) with the openssl command; returns
// {cert, key} paths inside `dir`.
std::pair<fs::path, fs::path> make_certificate(const fs::path& dir, const std::string& name,
                                               const std::string& san = "IP:127.0.0.1", int days = 1,
                                               const std::string& extra = "");
// The same, made in the test itself, valid from `from` to `to` seconds around now: a certificate
// that has expired, or is not valid yet.
std::pair<fs::path, fs::path> dated_certificate(const fs::path& dir, const std::string& name,
                                                const std::string& san, long from, long to);
