/*
 * Runs the system's nginx as a child process on a loopback port and reads back what it logged.
 * Both constructors pick a port and write the part of the configuration that says how requests are
 * served; start() puts the rest around it, forks, and waits until the port accepts a connection.
 * The process id ties the calls together: it stays -1 when nothing runs, and the destructor
 * signals only a positive one.
 */
#include "nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

#include "fixture_files.h"

namespace {

// A port on 127.0.0.1 that nobody listens on now.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The kernel chooses the port, since sin_port is left at zero for bind. A failure leaves 0, on
  // which start() gives up before it forks.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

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
  // proxy_cache_path belongs to the http level while the location sits inside the server block,
  // hence the separate last argument; the zone name drovask must be the same in both.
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
  // Without a port or an executable nginx, pid_ keeps its -1 and started() says false.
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
    // Reached only when exec fails; _exit keeps the child from running the test process's exit
    // handlers.
    _exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  // At most 500 tries 10 ms apart, about five seconds. A child that ended early is reaped here,
  // and pid_ goes back to -1 so that the destructor does not signal a number that may by then
  // belong to another process.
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
  // Waiting reaps the child and makes sure it has stopped writing to its folder before the caller
  // removes that.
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
    // These follow the order of log_format in start(); a missing log reads as empty and gives no
    // entries.
    fields >> l.connection >> l.protocol >> l.status >> l.path >> l.cache;
    out.push_back(std::move(l));
  }
  return out;
}
