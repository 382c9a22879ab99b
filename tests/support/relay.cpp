#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

// `fd`, not inherited by the programs a test starts (the flag set after the fact: a Mac has no
// SOCK_CLOEXEC).
int close_on_exec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// How long a dropped connection is held for its client's first bytes: far beyond what sending
// them over loopback takes.
constexpr int kSpokenWithin = 5000;  // ms

// Closes `fd` with a reset rather than an orderly end.
void reset(int fd) {
  linger now{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  ::close(fd);
}

// Copies from `from` to `to` until either end goes.
void pump(int from, int to) {
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t sent = ::send(to, buffer + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) {
        ::shutdown(from, SHUT_RDWR);
        return;
      }
      at += sent;
    }
  }
  ::shutdown(to, SHUT_RDWR);
}

}  // namespace

Relay::Relay(int target_port) : target_port_(target_port) { listen_on_port(); }

Relay::~Relay() { down(Gone::kRefused); }

std::string Relay::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void Relay::listen_on_port() {
  int fd = close_on_exec(::socket(AF_INET, SOCK_STREAM, 0));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(port_);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 256) != 0)
    throw std::runtime_error("the relay cannot listen on port " + std::to_string(port_) + ": " +
                             std::to_string(errno));
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  port_ = ntohs(addr.sin_port);
  listener_ = fd;
  if (::pipe(wake_) != 0) throw std::runtime_error("the relay cannot make a pipe");
  close_on_exec(wake_[0]);
  close_on_exec(wake_[1]);
  accepter_ = std::thread([this, fd] { accepting(fd); });
}

void Relay::accepting(int listener) {
  for (;;) {
    pollfd fds[2] = {{.fd = listener, .events = POLLIN, .revents = 0},
                     {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int client = close_on_exec(::accept(listener, nullptr, nullptr));
    if (client < 0) continue;
    {
      // Under the lock, so that no connection is forwarded once `down` has begun.
      std::lock_guard lock(mutex_);
      if (!dropping_) {
        forward(client);
        continue;
      }
    }
    // Reset once the client has spoken, its connection made: a reset that came before the
    // client had checked its connect would read there as a connection refused.
    pollfd spoke{.fd = client, .events = POLLIN, .revents = 0};
    (void)::poll(&spoke, 1, kSpokenWithin);
    reset(client);
  }
}

void Relay::forward(int client) {
  int server = close_on_exec(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = loopback(target_port_);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    reset(client);
    return;
  }
  sockets_.push_back(client);
  sockets_.push_back(server);
  pumps_.emplace_back(pump, client, server);
  pumps_.emplace_back(pump, server, client);
}

void Relay::reset_connections() {
  std::vector<int> sockets;
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mutex_);
    sockets.swap(sockets_);
    pumps.swap(pumps_);
  }
  // The pumps end once their sockets are shut; the sockets close only then, with a reset.
  for (int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : pumps) t.join();
  for (int fd : sockets) reset(fd);
}

void Relay::down(Gone how) {
  {
    std::lock_guard lock(mutex_);
    dropping_ = true;
  }
  if (how == Gone::kRefused && listener_ >= 0) {
    char byte = 0;
    (void)::write(wake_[1], &byte, 1);
    accepter_.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listener_ = -1;
  }
  reset_connections();
}

void Relay::up() {
  {
    std::lock_guard lock(mutex_);
    dropping_ = false;
  }
  if (listener_ < 0) listen_on_port();
}
