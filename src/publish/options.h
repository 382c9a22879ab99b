// What a publish is asked to do: the client folder, the release folder, and how the run
// compresses, numbers, patches and prunes. Read by the run (publish.h) and by the work on each
// file (file_objects.h); plain values, nothing here fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace publish {

struct Options {
  std::filesystem::path from, to;
  int level = 19;
  bool prune = false;
  // With `prune`: how many releases before the new one keep every object they name.
  unsigned keep = 2;
  // The release's serial; by default one more than the release in `to` has (1 for the first).
  std::optional<std::uint64_t> serial;
  // How many earlier contents of a changed file get a patch to its new content.
  unsigned patch_history = 3;
  unsigned threads = 0;  // 0: every core
  // Called after each file with files and bytes done of the totals.
  std::function<void(size_t files, size_t total_files, std::uint64_t bytes, std::uint64_t total_bytes)>
      progress;
};

}  // namespace publish
