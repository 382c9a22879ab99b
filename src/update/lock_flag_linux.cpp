// The lock on Linux: the inode's attribute flags, which only an open descriptor gives.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "handles.h"
#include "update/lock_flag.h"

namespace update {

bool locked(const std::filesystem::path& path) {
  // A link carries no flags of its own, and what it names is not what a rename moves.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL));
}

}  // namespace update
