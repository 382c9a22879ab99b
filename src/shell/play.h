// Starting the game client from the game directory. Runs on the UI thread.
#pragma once

#include <string>

#include "error.h"

namespace shell {

// Starts "drovask-client" in the game directory with SA_DIR, DROVASK_BACKEND and DROVASK_MODELS
// set, and lets it go. Fails with "the game did not start" over the OS error.
Result<> play(const std::string& backend_url);

}  // namespace shell
