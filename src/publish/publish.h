// Publishing a release: every file of a client folder compressed into a release folder (see
// release_layout.h), with patches from the earlier contents of changed files, the serial, and the
// signed manifest written last.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "error.h"
#include "keys.h"

namespace publish {

struct Options {
  std::filesystem::path from, to;
  int level = 19;
  bool prune = false;
  // The release's serial; by default one more than the release in `to` has (1 for the first).
  std::optional<std::uint64_t> serial;
  // How many earlier contents of a changed file get a patch to its new content.
  unsigned patch_history = 3;
  unsigned threads = 0;  // 0: every core
  // Called after each file with files and bytes done of the totals.
  std::function<void(size_t files, size_t total_files, std::uint64_t bytes, std::uint64_t total_bytes)>
      progress;
};

struct Summary {
  std::uint64_t serial = 0;
  size_t files = 0, reused = 0, compressed = 0, pruned = 0;
  size_t patches = 0, patches_made = 0;  // listed in the manifest; of those, made by this run
  size_t pruned_patches = 0;             // patches and history files removed
  std::uint64_t bytes = 0, packed = 0;
};

// Publishes every regular file below `options.from` into `options.to`, signed with `key`.
// Names the launcher would refuse, names needing URL escapes, links and special files stop it
// before anything is written, and so does a `serial` not higher than that of the release in
// `to`.
//
// When `to` holds an earlier release, the content of each file about to be replaced is kept in
// the history first, and each changed file gets patches from its earlier contents: the one it
// had, then those its earlier patches start from, up to `patch_history` of them, wherever the
// history holds them. A patch is listed only when it is smaller than half of the file's whole
// ".zst"; an unchanged file keeps its patches. `prune` removes the ".zst" files, patches and
// history that the new release no longer lists or needs.
Result<Summary> publish(const SecretKey& key, const Options& options);

}  // namespace publish
