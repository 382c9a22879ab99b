// Whether the disk has room for a job's downloads, asked before the first of them.
#pragma once

#include <filesystem>
#include <vector>

#include "error.h"
#include "job_settings.h"
#include "manifest.h"
#include "step.h"

// The stale files need room for each of them; and, for the `at_once` largest that may be under
// way together, room for their part files while the files they replace still stand, and for
// their compressed bytes kept or their patches held meanwhile (a patch is gone before its file
// falls back to a whole download). Fails with "Недостаточно места на диске: нужно {} МБ, свободно {} МБ."
// when the file system of `game` (or of its nearest existing parent) has less free room for an ordinary user;
// succeeds when it has enough or cannot tell.
Result<> check_space(const Manifest& manifest, const std::vector<Step>& steps,
                     const std::filesystem::path& game, const JobSettings& settings, size_t at_once);
