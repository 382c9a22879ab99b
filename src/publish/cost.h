// What a release costs its players before it goes out: the bytes of objects that a new player
// downloads, and those of a player who holds the release before it, each file as a launcher
// takes it (nothing for a file it has, the listed patch from the file it has, else the whole
// object).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/manifest.h"

namespace publish {

struct Cost {
  std::uint64_t fresh = 0;  // a new player's bytes
  size_t fresh_files = 0;
  // A player on the release before, when it is known.
  struct Behind {
    std::uint64_t serial = 0;
    std::uint64_t bytes = 0;
    size_t files = 0;    // files downloaded
    size_t patched = 0;  // of those, by patch
  };
  std::optional<Behind> behind;
};

// The cost of `release`, and for a player who holds `before` (none: no release before it) too.
Cost cost_of(const update::Manifest& release, const update::Manifest* before);

// "a player on serial 4 downloads 1.2 MiB (3 files, 2 of them by patch); a new player 310.0 MiB
// (2,020 files)", or without a release before "a new player downloads …".
std::string cost_line(const Cost& cost);

// A count of bytes as a publisher reads it: "512 bytes", "12.3 KiB", "1.2 MiB", "3.4 GiB".
std::string shown_size(std::uint64_t bytes);

}  // namespace publish
