// What the player asks of the downloads under way, from another thread than theirs: to pause
// them, and the most bytes a second they may take together. The transfers read it as they go.
#pragma once

#include <atomic>
#include <cstdint>

namespace update {

struct DownloadControl {
  std::atomic<bool> paused{false};
  // Bytes a second over every transfer and server together; 0: no limit.
  std::atomic<std::uint64_t> limit{0};
};

// What the transfers may take at once beyond the limit's rate, after a while of taking less.
inline constexpr std::uint64_t kLimitBurst = 64 * 1024;

}  // namespace update
