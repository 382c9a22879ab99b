#include "publish/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "update/release_layout.h"

namespace fs = std::filesystem;

namespace publish {

using update::kPublishLockFile;

namespace {

// A holder writes its process id just after it takes the lock: a run that finds the lock taken
// and no id yet looks again this often, this many times, before it is refused without one.
constexpr auto kHolderLook = std::chrono::milliseconds(10);
constexpr int kHolderLooks = 50;
// Room for a process id and its line break.
constexpr size_t kHolderRoom = 32;

// The process id that the lock file `fd` holds, if it holds one.
std::optional<long> holder_of(int fd) {
  char text[kHolderRoom] = {};
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(text, text + n, pid);
  if (ec != std::errc() || end == text || end == text + n || *end != '\n' || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

ReleaseLock::~ReleaseLock() {
  // The id goes before the lock: a run refused from here on finds none, looks again, and then
  // takes the lock. A run that is killed leaves its id, which the next holder writes over.
  if (fd_) (void)::ftruncate(fd_.get(), 0);
}

Result<ReleaseLock> lock_release(const fs::path& to) {
  fs::path path = to / kPublishLockFile;
  // Read and write: the holder writes its id in it. No link is followed, and a FIFO cannot hold
  // the open.
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return fail(Error::os(errno).context("the lock file cannot be opened").context(path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::os(errno).context(path.string()));
  if (!S_ISREG(st.st_mode)) return fail(Error("the lock file is not a regular file").context(path.string()));
  for (int look = 0;; ++look) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK)
      return fail(Error::os(errno).context("the lock file cannot be locked").context(path.string()));
    auto holder = holder_of(fd.get());
    if (holder || look + 1 == kHolderLooks) {
      std::string who = holder ? "another drovask-publish (pid " + std::to_string(*holder) + ")"
                               : "another drovask-publish";
      return fail(Error(who + " is writing this release folder: run this again once it has ended")
                      .context(to.string()));
    }
    std::this_thread::sleep_for(kHolderLook);
  }
  // Written over whatever a killed run left, then cut to it: a run that reads meanwhile finds
  // one id or the other, whole up to its line break.
  std::string id = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd.get(), id.data(), id.size(), 0) == static_cast<ssize_t>(id.size()))
    (void)::ftruncate(fd.get(), static_cast<off_t>(id.size()));
  return ReleaseLock(std::move(fd));
}

}  // namespace publish
