// The publisher's record of the releases it made ("releases/<serial>.json", each a copy of that
// release's manifest), and the pruning that spares every object a recent release names: a
// launcher or a cache that still holds one of those manifests finds all it asks for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/manifest.h"

namespace publish {

// Keeps `manifest` (its exact text) as the record of release `serial` in the release folder `to`.
Result<> keep_release_record(const std::filesystem::path& to, std::uint64_t serial,
                             std::string_view manifest);

struct Recorded {
  std::uint64_t serial = 0;
  update::Manifest manifest;
};

// The serials of every release that `to` records, highest first.
std::vector<std::uint64_t> recorded_serials(const std::filesystem::path& to);

// The `most` recorded releases with the highest serials below `below`, highest first. A record
// that cannot be read fails: pruning without it could take what a launcher still asks for.
Result<std::vector<Recorded>> recent_releases(const std::filesystem::path& to, std::uint64_t below,
                                              unsigned most);

// The paths below the release that `manifest` names: its files and patches, in its objects
// folder or, for a manifest of the earlier layout, by path.
std::set<std::string> named_by(const update::Manifest& manifest);

struct Pruned {
  size_t objects = 0;   // objects, and files and patches of the earlier layout
  size_t history = 0;   // earlier contents of the earlier layout
  size_t releases = 0;  // records of releases older than those kept
};

// Removes from the release folder `to` every ".zst" below "objects", "files" and "patches" that
// is not in `wanted`, every file of "history" (the earlier layout's contents, taken over into
// objects), and the records of releases below `oldest_kept`; then the folders left empty.
Pruned prune(const std::filesystem::path& to, const std::set<std::string>& wanted, std::uint64_t oldest_kept);

}  // namespace publish
