// One step of bringing the game directory up to date: a stale file, and the listed patch that
// leads to its content from what the directory holds, when there is one.
#pragma once

#include <cstdint>
#include <string>

#include "update/manifest.h"
#include "update/unpack.h"

namespace update {

struct Step {
  std::string name;
  const Patch* patch = nullptr;  // into the manifest, which outlives the steps
};

// The most bytes the step may bring over the network: its patch, or as much as zstd could need
// for its file's size.
inline std::uint64_t transfer_size(const Manifest& manifest, const Step& step) {
  if (step.patch) return step.patch->size;
  return packed_bound(manifest.files.at(step.name).size);
}

}  // namespace update
