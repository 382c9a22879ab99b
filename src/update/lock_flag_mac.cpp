// The lock on macOS: the flags of the file's status, Finder's "Locked" among them.
#include <sys/stat.h>

#include "update/lock_flag.h"

namespace update {

bool locked(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 &&
         (st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND));
}

}  // namespace update
