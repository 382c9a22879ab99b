// Whether the disk has room for a job's downloads, asked before the first of them.
#pragma once

#include <filesystem>
#include <vector>

#include "error.h"
#include "job_settings.h"
#include "manifest.h"
#include "step.h"

// The stale files need room for each of them, for the largest once more while it and its part
// file stand side by side, and for the largest compressed file kept beside them or patch held
// while it is applied (one at a time: a patch is gone before its file falls back to a whole
// download). Fails with "Недостаточно места на диске: нужно {} МБ, свободно {} МБ." when the
// file system of `game` (or of its nearest existing parent) has less free room for an ordinary
// user; succeeds when it has enough or cannot tell.
Result<> check_space(const Manifest& manifest, const std::vector<Step>& steps,
                     const std::filesystem::path& game, const JobSettings& settings);
