/*
 * Finds the home folder through the environment first and falls back to a lookup by the real user
 * id.
 */
#include "user_home.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

std::optional<std::filesystem::path> user_home() {
  if (const char* env = std::getenv("HOME"); env && *env) return std::filesystem::path(env);
  return database_home();
}

std::optional<std::filesystem::path> database_home() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry's strings did not fit, so the buffer doubles, 16384 to 32768, and the
  // lookup repeats.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}
