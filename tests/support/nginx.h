// nginx from the system as a test's server on 127.0.0.1: serving a folder, or as a caching
// reverse proxy in front of another server (NginxCache), with its access log to read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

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
