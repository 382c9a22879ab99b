// One step of bringing the game directory up to date: a stale file, and the listed patch that
// leads to its content from what the directory holds, when there is one. The job installs the
// steps in order, checks the room they need first, and shows their progress.
#pragma once

#include <string>

#include "manifest.h"

struct Step {
  std::string name;
  const Patch* patch = nullptr;  // into the manifest, which outlives the steps
};
