// Shared test fixtures: temporary folders, environment overrides, a signer, zstd frames and a
// real HTTP(S) server on 127.0.0.1.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "publish/keys.h"
#include "update/manifest.h"
#include "update/server.h"

namespace fs = std::filesystem;

// Timing for tests: less than a KiB in a second is a stall, retries follow at once, a manifest
// is asked for again a tenth of a second after a signature that did not match, and the other
// servers have two seconds for theirs once one server has given a good manifest.
inline const update::Timing kQuick{
    .stall = std::chrono::seconds(1),
    .stall_floor = 1024,
    .retry_delays = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
    .manifest_grace = std::chrono::seconds(2),
    .republish_pause = std::chrono::milliseconds(100)};

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }
  // Writes `content` to `rel`, creating parent folders.
  fs::path write(const fs::path& rel, std::string_view content) const;

 private:
  fs::path path_;
};

std::string slurp(const fs::path& path);
void spit(const fs::path& path, std::string_view content);

// Sets an environment variable (or unsets it with nullopt) and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An Ed25519 key pair made for the test, signing as the publisher does.
class Signer {
 public:
  Signer();
  const update::PublicKey& key() const { return secret_.public_key(); }
  std::string sign(std::string_view message) const { return secret_.sign(message); }

 private:
  publish::SecretKey secret_;
};

std::string zstd(std::string_view data, int level = 3);
// One frame that does not name its content's size and asks the decoder for a window of
// 2^`window_log` bytes, as a stream compressed with `zstd --long=27` does.
std::string zstd_unsized(std::string_view data, int window_log);
// `data` repeated `times` times, compressed with gzip as a streaming server would: a gzip bomb
// costs little to make.
std::string gzip(std::string_view data, std::uint64_t times = 1);
std::string sha256_hex(std::string_view data);
// What a shell command writes to its standard output; throws when the command fails.
std::string output_of(const std::string& command);

// Bytes that zstd cannot shrink, so that a file takes its size in time on a slow link.
std::string noise(size_t size, unsigned seed);
// `content` with `length` bytes at `at` replaced by others.
std::string changed(std::string content, size_t at, size_t length, unsigned seed);
// A client file as games have them: half bytes that do not compress, half that do.
std::string client_file(size_t size, unsigned seed);
// The output of a shell command, standard error included, and its exit status in `status`.
std::string run_command(const std::string& command, int* status = nullptr);
// The patch the publisher makes from `earlier` to `later`.
std::string patch_bytes(const std::string& earlier, const std::string& later);

// A patch as a test lists it: the content it starts from, and its bytes.
struct PatchListing {
  std::string from, bytes;
};
using PatchListings = std::map<std::string, std::vector<PatchListing>>;

// A manifest.json (object form) for files given by content, with a serial and patch lists when
// given.
std::string manifest_json(const std::map<std::string, std::string>& files,
                          std::optional<std::uint64_t> serial = std::nullopt,
                          const PatchListings& patches = {});

// How the test server answers one request for a path. The default is a sound whole answer
// (or a sound 206 to a Range); each field makes it misbehave in one way.
struct Answer {
  int status = 200;                            // any other status answers without a body (503, 404, …)
  int retry_after = 0;                         // seconds, sent as Retry-After when not 0
  bool ranges = true;                          // false: a Range is ignored and the whole body comes with 200
  std::optional<std::uint64_t> range_from{};   // a 206 from this byte, whatever was asked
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

// nginx from the system, started by the test on 127.0.0.1 over TLS with HTTP/2, serving the
// folder `root`; its access log names each request's connection number and protocol. It runs
// in `work` (its configuration, logs and temporary folders) and stops with the object.
// `started()` is false when nginx is not installed or did not come up.
// The form of nginx that caches: a reverse proxy to `origin` (a URL, "http://127.0.0.1:N") that
// keeps answers as their Cache-Control allows, or with `ignore_cache_control` every answer for a
// day, as a content delivery network set to a long minimum time.
struct NginxCache {
  std::string origin;
  bool ignore_cache_control = false;
};

class Nginx {
 public:
  Nginx(const fs::path& work, const fs::path& root, const fs::path& cert, const fs::path& key);
  Nginx(const fs::path& work, const NginxCache& cache, const fs::path& cert, const fs::path& key);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  bool started() const { return pid_ > 0; }
  std::string url(const std::string& path = "") const;
  // One request as nginx logged it.
  struct Logged {
    std::string connection, protocol, status, path;
    std::string cache;  // the cache's word for it (HIT, MISS, …), "-" where nothing is cached
  };
  std::vector<Logged> log() const;

 private:
  void start(const std::string& serving, const fs::path& cert, const fs::path& key,
             const std::string& http = "");
  fs::path work_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// s3rver, the S3-compatible server from npm (tests/s3, installed by scripts/setup), started on
// 127.0.0.1 with a free port and the bucket "game", its files and its log in `work`; it stops
// with the object. `started()` is false when node or s3rver is missing.
class S3Server {
 public:
  explicit S3Server(const fs::path& work);
  ~S3Server();
  S3Server(const S3Server&) = delete;
  bool started() const { return port_ != 0; }
  std::string url(const std::string& path = "") const;
  // One request as it arrived: its method, its path and query, its body's length.
  struct Logged {
    std::string method, path;
    std::uint64_t length = 0;
  };
  std::vector<Logged> requests() const;  // since the last clear
  void clear_requests();
  // While held, GET requests for objects ("/objects/" in the path) that ask for no range wait
  // before they are answered: downloads that run on while an upload goes on. The launcher's
  // first request for a file asks for no range; the publisher's check of a hosted object does.
  void hold(bool on);

 private:
  fs::path work_;
  int port_ = 0;
  pid_t pid_ = -1;
  size_t skipped_ = 0;
};

// An rclone remote named "s3" for `s3`, set by environment variables for the life of the object,
// with RCLONE_CONFIG an empty file in `work`: the user's own configuration is never read.
class RcloneRemote {
 public:
  RcloneRemote(const S3Server& s3, const fs::path& work);

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// A tmpfs with these mount options at `dir` for the life of the object; only root can make one.
class SmallFs {
 public:
  SmallFs(const fs::path& dir, const std::string& options);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  bool mounted() const { return mounted_; }
  void remount(const std::string& options);  // read-only, with these options

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// The folder of other projects' test data kept in the repository (tests/data).
fs::path testdata();

// The temporaries below `dir` (links not followed), by path relative to it: every name of the
// launcher's form ".<name>.<8 of a-z 0-9>:part", and of the form that came before it,
// ".<name>.<8 of a-z 0-9>". Empty when `dir` does not exist.
std::vector<std::string> temporaries(const fs::path& dir);

// The names in the folder `dir`, without what lies below them.
std::set<std::string> names_in(const fs::path& dir);

// Every regular file below `dir` (links not followed), by path relative to it, with its content's
// digest: a game directory as a release should leave it, staged and part files included. Empty
// when `dir` does not exist.
std::map<std::string, std::string> files_below(const fs::path& dir);

// A fresh folder on /dev/shm, a tmpfs, when that is another file system than `here`'s: hard
// links from there to `here` cannot be made, so the mirror copies. Removed with everything in it.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const fs::path& here);
  ~OtherFileSystem();
  OtherFileSystem(const OtherFileSystem&) = delete;
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

// ThreadSanitizer ends a child of a process with threads at the child's first thread of its own,
// as it cannot follow it. A test whose child runs a job would pass there with the child having
// done nothing: it begins with this, and skips itself in that build alone.
#if defined(__SANITIZE_THREAD__)
#define DROVASK_THREADS_IN_CHILDREN_UNSUPPORTED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DROVASK_THREADS_IN_CHILDREN_UNSUPPORTED 1
#endif
#endif
#ifdef DROVASK_THREADS_IN_CHILDREN_UNSUPPORTED
#define SKIP_IF_CHILDREN_CANNOT_START_THREADS() \
  GTEST_SKIP() << "its child starts threads after a fork, which ThreadSanitizer cannot follow"
#else
#define SKIP_IF_CHILDREN_CANNOT_START_THREADS() static_cast<void>(0)
#endif

// Runs `body` in a child process, which ends with `_exit(0)` when `body` returns, and gives its
// id. The child is made once every other thread of this process is asleep (two seconds at
// most): a thread caught holding a lock, the allocator's for one, would leave it held in the
// child for ever.
pid_t fork_child(const std::function<void()>& body);

// Runs `body` in a child process and returns what it returned. A child that dies (an abort, a
// signal) or runs longer than `seconds` throws, so a hang or a crash fails the test rather than
// the test run.
std::string in_child(const std::function<std::string()>& body, unsigned seconds = 60);

// The user that permission tests become when they run as root: "nobody".
inline constexpr uid_t kOrdinaryUser = 65534;

// In a child process of a root test: drops every privilege and becomes `kOrdinaryUser`.
void become_ordinary_user();

// Runs `body` where permission bits are obeyed and returns what it returned. Root passes every
// permission check, so under root it runs in a child process that has become `kOrdinaryUser`,
// after the tree at `owned` is given to that user; otherwise it runs here.
std::string as_ordinary_user(const fs::path& owned, const std::function<std::string()>& body);
// The same in two steps, for a test that must change files between them (giving the tree to
// that user moves every status-change time in it). Not run as root, the first does nothing and
// the second runs `body` here.
void give_to_ordinary_user(const fs::path& owned);
std::string as_ordinary_user(const std::function<std::string()>& body);

// A minimal San Andreas folder: the three required files, with the given extra files.
void make_sa(const fs::path& dir);
