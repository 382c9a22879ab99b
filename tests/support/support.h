// Shared test fixtures: temporary folders, environment overrides, a signer, zstd frames and a
// real HTTP(S) server on 127.0.0.1.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "manifest.h"

namespace fs = std::filesystem;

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

// An Ed25519 key pair made for the test.
class Signer {
 public:
  Signer();
  const PublicKey& key() const { return public_; }
  std::string sign(std::string_view message) const;

 private:
  PublicKey public_{};
  std::array<unsigned char, 64> secret_{};
};

std::string zstd(std::string_view data, int level = 3);
std::string sha256_hex(std::string_view data);

// A manifest.json (object form) for files given by content.
std::string manifest_json(const std::map<std::string, std::string>& files);

// A server on 127.0.0.1 with a random port, serving fixed bodies by path, and logging every
// request path. Tests may add their own handlers before `start`.
class TestServer {
 public:
  // With `cert` and `key` (PEM files) it speaks HTTPS.
  TestServer(const fs::path& cert = {}, const fs::path& key = {});
  ~TestServer();

  void start();
  // Serves `body` at `path` (below the root, beginning with "/").
  void put(const std::string& path, std::string body);
  // Publishes a release below `prefix` (for example "/game/macos"): the manifest signed by
  // `signer` and one zstd file per entry.
  void publish(const std::string& prefix, const std::map<std::string, std::string>& files,
               const Signer& signer);
  std::string url(const std::string& path = "") const;
  std::vector<std::string> requests();
  // The client ports the requests came from, one per request: equal ports, one connection.
  std::vector<int> client_ports();
  void clear_requests();
  httplib::Server& raw() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool https_ = false;
  std::mutex mutex_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> requests_;
  std::vector<int> ports_;
};

// Makes a self-signed certificate for 127.0.0.1 (or `host`) with the openssl command; returns
// {cert, key} paths inside `dir`.
std::pair<fs::path, fs::path> make_certificate(const fs::path& dir, const std::string& name,
                                               const std::string& san = "IP:127.0.0.1", int days = 1,
                                               const std::string& extra = "");

// The folder that holds other projects' test data, or nothing when it is absent.
std::optional<fs::path> shared_testdata();

// Runs `body` where permission bits are obeyed and returns what it returned. Root passes every
// permission check, so under root it runs in a child process that has become the user "nobody"
// (65534), after the tree at `owned` is given to that user; otherwise it runs here.
std::string as_ordinary_user(const fs::path& owned, const std::function<std::string()>& body);

// A minimal San Andreas folder: the three required files, with the given extra files.
void make_sa(const fs::path& dir);
