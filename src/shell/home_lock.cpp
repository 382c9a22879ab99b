#include "shell/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "home_files.h"
#include "shell/home.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Removes what stands at the lock path when it is not a regular file (a folder, a link, a FIFO).
// Two launchers may find it broken at once, and one may already have put a fresh lock file there
// and hold it: a lock on the launcher home's folder lets one of them look and remove at a time,
// so a regular file is never removed. False when the path cannot be cleared.
bool clear_lock_path(const fs::path& dir, const fs::path& path) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::flock(folder.get(), LOCK_EX) != 0) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  std::error_code ec;
  // Not followed: a link goes, never what it names.
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

HomeLock lock_home() {
  auto dir = launcher_home();
  if (!dir) return {};
  std::error_code ec;
  fs::create_directories(*dir, ec);  // a failure shows in the open below
  fs::path path = *dir / kLockFile;
  // A few rounds: another launcher may clear the path between this one's look and its open.
  for (int round = 0; round < 3; ++round) {
    // Read-only is enough for flock, and opens a lock file that exists on a read-only home too.
    // No link is followed, and a FIFO cannot hold the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {errno == EWOULDBLOCK ? HomeLock::State::Busy : HomeLock::State::Unavailable, Fd()};
      return {HomeLock::State::Held, std::move(fd)};
    }
    fd = Fd();
    // Only something other than a regular file is replaced. A regular file that cannot be
    // opened, or a home in which none can be made, leaves the launcher unlocked once the rounds
    // are over.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !clear_lock_path(*dir, path)) return {};
  }
  return {};
}

}  // namespace shell
