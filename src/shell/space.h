// Whether the disk has room for a job's downloads, asked before the first of them.
#pragma once

#include <filesystem>
#include <vector>

#include "error.h"
#include "shell/job_settings.h"
#include "update/manifest.h"
#include "update/step.h"

namespace shell {

// The stale files need room for each of them, once: a part file becomes its file, and the file
// it replaces, if any, is freed only then. `steps` come in the order the run takes them; those
// under way together when it starts (update::under_way_together, up to `at_once`) need room
// beside that for their compressed bytes kept meanwhile (as much as zstd could need for
// their size, packed_bound: the manifest's own figure is not trusted) or their patches held (a
// patch is gone before its file falls back to a whole download). Fails with
// "Недостаточно места на диске: нужно {} МБ, свободно {} МБ." when the file system of `game` (or
// of its nearest existing parent) has less free room for an ordinary user; succeeds when it has
// enough or cannot tell.
Result<> check_space(const update::Manifest& manifest, const std::vector<update::Step>& steps,
                     const std::filesystem::path& game, const JobSettings& settings, size_t at_once);

}  // namespace shell
