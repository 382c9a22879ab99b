#include "main/space.h"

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
using update::kDecodersMemory;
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
  struct InFlight {
    std::uint64_t compressed, memory;
  };
  std::vector<InFlight> each;
  for (const auto& step : steps) {
    std::uint64_t size = manifest.files.at(step.name).size;
    need = saturated_sum(need, size);
    // A patch falls back to its whole file only once it is gone.
    each.push_back({std::max(packed_bound(size), step.patch ? step.patch->size : 0), decoder_memory(size)});
  }
  // The largest go first, and go on together as long as their decoders fit in the memory the
  // transfers allow them (the first in any case): those are under way at once at the peak.
  std::sort(each.begin(), each.end(),
            [](const InFlight& a, const InFlight& b) { return a.compressed > b.compressed; });
  std::uint64_t held = 0;
  for (size_t i = 0; i < each.size() && i < at_once; ++i) {
    if (i > 0 && held + each[i].memory > kDecodersMemory) break;
    held += each[i].memory;
    need = saturated_sum(need, each[i].compressed);
  }
  auto free = settings.free_space ? settings.free_space(game) : free_space(game);
  // Unknown room is no reason to stop: a disk that fills says so when it does.
  if (!free || *free >= need) return {};
  return fail("Недостаточно места на диске: нужно " + std::to_string(need / kMiB + (need % kMiB != 0)) +
              " МБ, свободно " + std::to_string(*free / kMiB) + " МБ.");
}

}  // namespace shell
