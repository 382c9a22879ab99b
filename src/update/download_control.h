// What the player asks of the downloads under way, from another thread than theirs: to pause
// them, and the most bytes a second they may take together. The transfers read it as they go.
#pragma once

#include <atomic>
#include <cstdint>

#include "update/limits.h"

namespace update {

struct DownloadControl {
  std::atomic<bool> paused{false};
  // Bytes a second over every transfer and server together; 0: no limit.
  std::atomic<std::uint64_t> limit{0};
};

}  // namespace update
