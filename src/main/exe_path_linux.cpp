// The running executable's path on Linux.
#include <system_error>

#include "process.h"

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_os(ec);
  return path;
}
