#include "space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "sizes.h"
#include "text.h"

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
                     const JobSettings& settings) {
  std::uint64_t need = 0, largest = 0, largest_packed = 0;
  for (const auto& step : steps) {
    const Entry& entry = manifest.files.at(step.name);
    need = saturated_sum(need, entry.size);
    largest = std::max(largest, entry.size);
    largest_packed = std::max({largest_packed, entry.packed, step.patch ? step.patch->size : 0});
  }
  need = saturated_sum(saturated_sum(need, largest), largest_packed);
  auto free = settings.free_space ? settings.free_space(game) : free_space(game);
  // Unknown room is no reason to stop: a disk that fills says so when it does.
  if (!free || *free >= need) return {};
  return fail("Недостаточно места на диске: нужно " + std::to_string(need / kMiB + (need % kMiB != 0)) +
              " МБ, свободно " + std::to_string(*free / kMiB) + " МБ.");
}
