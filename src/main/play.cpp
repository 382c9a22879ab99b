/*
 * Starts the client in the game directory, handing it the data, backend and models locations
 * through environment variables; a successful spawn's value is dropped, so the caller learns only
 * of failure.
 */
#include "play.h"

#include "home.h"
#include "home_files.h"
#include "process.h"

namespace fs = std::filesystem;

Result<> play(const std::string& backend_url) {
  auto launcher_home = home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;
  auto env = environment_with({
      "SA_DIR=" + (*launcher_home / kDataDir).native(),
      "DROVASK_BACKEND=" + backend_url,
      "DROVASK_MODELS=" + (game / kModelsDir).native(),
  });
  if (auto started = spawn(game / kClientFile, game, env); !started)
    return fail(std::move(started.error()).context("the game did not start"));
  return {};
}
