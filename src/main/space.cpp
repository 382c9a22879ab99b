#include "space.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
                     const JobSettings& settings, size_t at_once) {
  std::uint64_t need = 0;
  std::vector<std::uint64_t> sizes, packed;
  for (const auto& step : steps) {
    const Entry& entry = manifest.files.at(step.name);
    need = saturated_sum(need, entry.size);
    sizes.push_back(entry.size);
    packed.push_back(std::max(entry.packed, step.patch ? step.patch->size : 0));
  }
  // The largest of each, as if they were all under way at once.
  auto largest = [&](std::vector<std::uint64_t>& of) {
    size_t n = std::min(at_once, of.size());
    std::partial_sort(of.begin(), of.begin() + static_cast<std::ptrdiff_t>(n), of.end(), std::greater<>());
    std::uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum = saturated_sum(sum, of[i]);
    return sum;
  };
  need = saturated_sum(saturated_sum(need, largest(sizes)), largest(packed));
  auto free = settings.free_space ? settings.free_space(game) : free_space(game);
  // Unknown room is no reason to stop: a disk that fills says so when it does.
  if (!free || *free >= need) return {};
  return fail("Недостаточно места на диске: нужно " + std::to_string(need / kMiB + (need % kMiB != 0)) +
              " МБ, свободно " + std::to_string(*free / kMiB) + " МБ.");
}
