// Sizes in bytes: the mebibyte that messages count in, and a sum of sizes that stops at the
// largest one rather than wrapping round.
#pragma once

#include <cstdint>

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

inline std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
