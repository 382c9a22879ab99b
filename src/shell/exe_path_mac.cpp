// The running executable's path on macOS: inside the application bundle, Contents/MacOS.
#include <mach-o/dyld.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "shell/process.h"
#include "text.h"

namespace shell {

Result<std::filesystem::path> running_executable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0)
    return fail(Error::os(ENAMETOOLONG).context("the launcher's own path"));
  char resolved[PATH_MAX];
  if (!realpath(buffer.data(), resolved)) return fail(Error::os(errno).context(to_text(buffer.data())));
  return std::filesystem::path(resolved);
}

}  // namespace shell
