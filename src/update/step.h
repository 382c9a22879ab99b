// One step of bringing the game directory up to date: a stale file, and the listed patch that
// leads to its content from what the directory holds, when there is one.
#pragma once

#include <cstdint>
#include <string>

#include "manifest.h"

struct Step {
  std::string name;
  const Patch* patch = nullptr;  // into the manifest, which outlives the steps
};

// The bytes the step brings over the network when all goes well: its patch, or its file's
// compressed form (its size, for a manifest that does not list that).
inline std::uint64_t transfer_size(const Manifest& manifest, const Step& step) {
  if (step.patch) return step.patch->size;
  const Entry& entry = manifest.files.at(step.name);
  return entry.packed > 0 ? entry.packed : entry.size;
}
