#include "shell/space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sizes.h"
#include "text.h"
#include "update/transfers.h"
#include "update/unpack.h"

namespace shell {

using update::decoder_memory;
using update::Manifest;
using update::packed_bound;
using update::Step;

namespace fs = std::filesystem;

namespace {

// Free bytes for an ordinary user on the file system of `path`, or of its nearest existing
// parent: the game directory does not exist before the first download.
Result<std::uint64_t> free_space(fs::path path) {
  for (;;) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) == 0)
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    if (errno != ENOENT || !path.has_relative_path()) return fail(Error::os(errno).context(path_text(path)));
    path = path.parent_path();
  }
}

}  // namespace

Result<> check_space(const Manifest& manifest, const std::vector<Step>& steps, const fs::path& game,
                     const JobSettings& settings, size_t at_once) {
  // A part file becomes its file, and a file it replaces is freed only then: each file's size
  // counts once, whether it is new or replaces one.
  std::uint64_t need = 0;
  std::vector<std::uint64_t> memories;
  for (const auto& step : steps) {
    std::uint64_t size = manifest.files.at(step.name).size;
    need = saturated_sum(need, size);
    memories.push_back(decoder_memory(size));
  }
  // Those under way together when the run starts, as the run decides it, hold their compressed
  // bytes beside. A patch falls back to its whole file only once it is gone.
  size_t together = update::under_way_together(memories, at_once);
  for (size_t i = 0; i < together; ++i) {
    std::uint64_t size = manifest.files.at(steps[i].name).size;
    need = saturated_sum(need, std::max(packed_bound(size), steps[i].patch ? steps[i].patch->size : 0));
  }
  auto free = settings.free_space ? settings.free_space(game) : free_space(game);
  // Unknown room is no reason to stop: a disk that fills says so when it does.
  if (!free || *free >= need) return {};
  return fail("Недостаточно места на диске: нужно " + std::to_string(need / kMiB + (need % kMiB != 0)) +
              " МБ, свободно " + std::to_string(*free / kMiB) + " МБ.");
}

}  // namespace shell
