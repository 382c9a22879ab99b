/*
 * Derives the launcher home from the user's home folder afresh on each call, caching nothing here.
 */
#include "shell/home.h"

#include "home_files.h"
#include "user_home.h"

namespace shell {

namespace fs = std::filesystem;

Result<fs::path> launcher_home() {
  auto user = user_home();
  if (!user) return fail("no folder for the game's data");
  return launcher_home_below(*user);
}

}  // namespace shell
