#include "child_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

std::string output_of(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[1 << 16];
  for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (!p || pclose(p) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

namespace {

// Whether every thread of this process but the calling one is asleep. Where there is no
// /proc/self/task to tell, they are taken to be.
bool other_threads_asleep() {
#ifdef __linux__
  std::error_code ec;
  std::string self = std::to_string(::gettid());
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == self) continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "tid (name) S ...": the state follows the last parenthesis.
    auto name_end = line.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= line.size()) continue;  // gone meanwhile
    char state = line[name_end + 2];
    if (state != 'S' && state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
  }
#endif
  return true;
}

}  // namespace

pid_t fork_child(const std::function<void()>& body) {
  // A fork copies the calling thread alone, and any lock another thread holds at that instant
  // stays held in the child for ever: a test server's thread that is just starting or answering
  // holds the allocator's lock now and then, under the sanitizers too, and the child then hangs
  // at its first allocation.
  for (int tries = 0; tries < 200 && !other_threads_asleep(); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    body();
    _exit(0);  // no at-exit work of the test process in the child
  }
  return pid;
}

std::string in_child(const std::function<std::string()>& body, unsigned seconds) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork_child([&] {
    ::close(fds[0]);
    alarm(seconds);
    std::string out = body();
    for (std::string_view rest = out; !rest.empty();) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) _exit(3);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  });
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
    throw std::runtime_error("the child was still running after " + std::to_string(seconds) + " s");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the child failed, status " + std::to_string(status));
  return out;
}

void become_ordinary_user() {
  if (setgroups(0, nullptr) != 0 || setgid(kOrdinaryUser) != 0 || setuid(kOrdinaryUser) != 0) _exit(2);
}

void give_to_ordinary_user(const fs::path& owned) {
  if (geteuid() != 0) return;
  if (lchown(owned.c_str(), kOrdinaryUser, kOrdinaryUser) != 0) throw std::runtime_error("lchown failed");
  for (auto& e : fs::recursive_directory_iterator(owned))
    if (lchown(e.path().c_str(), kOrdinaryUser, kOrdinaryUser) != 0)
      throw std::runtime_error("lchown failed");
}

std::string as_ordinary_user(const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  return in_child([&] {
    become_ordinary_user();
    return body();
  });
}

std::string as_ordinary_user(const fs::path& owned, const std::function<std::string()>& body) {
  give_to_ordinary_user(owned);
  return as_ordinary_user(body);
}
