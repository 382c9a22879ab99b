/*
 * Derives the client's path, working directory and environment from the launcher home, hands them
 * to spawn, and logs the outcome before returning it; without a launcher home it returns early and
 * logs nothing.
 */
#include "shell/play.h"

#include "home_files.h"
#include "log.h"
#include "shell/home.h"
#include "shell/process.h"
#include "text.h"

namespace shell {

namespace fs = std::filesystem;

Result<> play(const std::string& backend_url) {
  auto launcher_home = shell::launcher_home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;
  // Each entry displaces an inherited variable of the same name; the other variables pass through
  // unchanged.
  auto env = environment_with({
      "SA_DIR=" + (*launcher_home / kDataDir).native(),
      "DROVASK_BACKEND=" + backend_url,
      "DROVASK_MODELS=" + (game / kModelsDir).native(),
  });
  fs::path client = game / kClientFile;
  if (auto started = spawn(client, game, env); !started) {
    Error error = std::move(started.error()).context("the game did not start");
    log_failure("game start: " + path_text(client), error);
    return fail(std::move(error));
  }
  log_line("game start: " + path_text(client) + ", with SA_DIR, DROVASK_BACKEND and DROVASK_MODELS");
  return {};
}

}  // namespace shell
