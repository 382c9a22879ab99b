/*
 * Resolves the launcher home's path: an unset or empty HOME leads to the user database, and no
 * folder from either to an error.
 */
#include "home.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "home_files.h"

namespace fs = std::filesystem;

Result<fs::path> home() {
  std::string dir;
  if (const char* env = std::getenv("HOME"); env && *env) {
    dir = env;
  } else {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no figure; ERANGE below means the entry did not fit.
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
      buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir) dir = found->pw_dir;
  }
  if (dir.empty()) return fail("no folder for the game's data");
  return fs::path(dir) / kHomeBelowUser;
}
