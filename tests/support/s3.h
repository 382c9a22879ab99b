// An S3-compatible server for the tests (s3rver, S3Server) and an rclone remote that points at it
// (RcloneRemote), for the publisher's uploads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixture_files.h"

namespace fs = std::filesystem;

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
