// The running executable's path on Linux.
#include <system_error>

#include "shell/process.h"

namespace shell {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  constexpr const char* kSelf = "/proc/self/exe";
  auto path = std::filesystem::read_symlink(kSelf, ec);
  if (ec) return fail(Error::os(ec).context(kSelf));
  return path;
}

}  // namespace shell
