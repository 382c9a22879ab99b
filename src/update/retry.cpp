#include "update/retry.h"

#include <algorithm>

namespace update {

std::optional<std::chrono::milliseconds> Tries::pause_after(std::chrono::seconds retry_after) {
  if (failed_ == kRetries) return std::nullopt;
  auto pause = retry_after > std::chrono::seconds(0)
                   ? std::chrono::milliseconds(std::min(retry_after, timing_.longest_retry_after))
                   : timing_.retry_delays[static_cast<size_t>(failed_)];
  ++failed_;
  return pause;
}

}  // namespace update
