// The tests' HTTP proxy on 127.0.0.1 (proxy.py beside this file, run by python3): it forwards
// plain http and tunnels CONNECT to the addresses a test maps host names to, so that a server
// whose name resolves nowhere is reached through it alone; it can ask for a password. And a
// port that refuses every connection, for a proxy that cannot be reached.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

class TestProxy {
 public:
  // Reaches each "host:port" of `targets` at that port on 127.0.0.1, and nothing else (502).
  // With `auth`, "user:password", a request that does not bring those credentials gets 407.
  // Its log of requests is kept in `work`. Throws when it does not come up within seconds.
  TestProxy(const fs::path& work, const std::map<std::string, int>& targets, const std::string& auth = "");
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without credentials.
  std::string url() const;
  // Every request it answered, "METHOD TARGET STATUS" ("forwarded" for plain http).
  std::vector<std::string> requests() const;

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int input_ = -1;  // the proxy's standard input: it ends when this closes
  int port_ = 0;
};

// A port on 127.0.0.1 that this object holds bound and never listens on: a connection to it is
// refused at once, and nothing else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};
