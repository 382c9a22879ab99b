// Other processes in tests: shell commands and their output, test bodies run in a child process,
// the skip for builds whose children cannot start threads, and running as an ordinary user when
// the tests run as root.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace fs = std::filesystem;

// What a shell command writes to its standard output; throws when the command fails.
std::string output_of(const std::string& command);

// The output of a shell command, standard error included, and its exit status in `status`.
std::string run_command(const std::string& command, int* status = nullptr);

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
