/*
 * Runs the Python proxy as a child process and talks to it through two pipes: the child reports
 * its port on standard output, and its standard input stays open for as long as the object lives.
 * The constructor returns only once the port is known, so `url` works at once. `RefusingPort`
 * needs no process, just a bound socket.
 */
#include "test_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace {

// How long the proxy has to say its port.
constexpr std::chrono::seconds kProxyStart{20};

// A pipe whose ends no other child of this process inherits (macOS has no pipe2).
void make_pipe(int ends[2]) {
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  for (int i = 0; i < 2; ++i) ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
}

}  // namespace

TestProxy::TestProxy(const fs::path& work, const std::map<std::string, int>& targets, const std::string& auth)
    : log_(work / "proxy.log") {
  std::vector<std::string> args{"python3", std::string(DROVASK_SOURCE_DIR) + "/tests/support/proxy.py",
                                "--log", log_.string()};
  if (!auth.empty()) args.insert(args.end(), {"--auth", auth});
  for (const auto& [name, port] : targets) args.push_back(name + "=127.0.0.1:" + std::to_string(port));
  // `argv` points into the strings of `args`, so every argument must be added before this.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2], out[2];
  make_pipe(in);
  make_pipe(out);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates lose the close-on-exec flag while the original ends keep it. Were the child to
  // inherit in[1], closing `input_` would never end its input.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  // The parent's copies of the child's ends go too, so that the read below meets end of file if
  // the proxy exits early.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  input_ = in[1];
  // posix_spawnp returns an error number rather than setting errno.
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    throw std::runtime_error("python3 did not start");
  }
  // "port N\n", within kProxyStart.
  std::string said;
  auto deadline = std::chrono::steady_clock::now() + kProxyStart;
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Short waits let the deadline be checked while the proxy is silent; the line may come in
    // pieces.
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!said.starts_with("port ") || said.find('\n') == std::string::npos)
    throw std::runtime_error("the test proxy did not come up: " + said);
  // For "port 40123\n" this skips five characters, and stoi stops at the newline.
  port_ = std::stoi(said.substr(5));
}

TestProxy::~TestProxy() {
  ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child, so no zombie is left.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string TestProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Reads the log afresh on each call.
std::vector<std::string> TestProxy::requests() const {
  std::vector<std::string> lines;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port in `addr` is zero, so the kernel picks a free one, which getsockname writes back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    throw std::runtime_error("no port could be bound");
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }
