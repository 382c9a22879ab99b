// The launcher's build-time settings. Their values come from CMake cache variables and are
// compiled into the executable alone, so that a test build can carry its own.
#pragma once

#include "shell/job.h"

namespace shell {

// The update server, its key: what every preparation job of this build uses.
JobSettings built_in_job_settings();

// The game's backend, handed to the client as DROVASK_BACKEND.
const char* built_in_backend_url();

}  // namespace shell
