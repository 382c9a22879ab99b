// The publisher's zstd files: a client file compressed whole, a patch to a file from its earlier
// content, and what such a file decodes to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace publish {

// Compresses `source` into `target` at `level`, with frame checksums and the content size in the
// frame header, using `workers` threads inside the file when more than 1. Written through a fresh
// file given the name `target` in one step, and only where nothing stands at that name: `target`
// is never seen half-written, and bytes once there are never replaced. False when something
// stood there already (it is left as it was).
Result<bool> compress(const std::filesystem::path& source, const std::filesystem::path& target, int level,
                      int workers);

// Compresses `source` into `target` against `earlier` (a file's earlier content) as zstd's
// prefix, with long-distance matching and a window that reaches across it, at `level`: a patch
// that decodes, with `earlier` as its prefix, to the content of `source`. Written as `compress`
// writes, its folders made first; false when something stood at `target` already.
Result<bool> make_patch(std::string_view earlier, const std::filesystem::path& source,
                        const std::filesystem::path& target, int level);

// The SHA-256 and length of what the zstd file `zst` decodes to, against `prefix` for a patch;
// every decoded piece goes to `sink` too when one is given. Decoded with the limits a launcher
// sets for a file of at most `limit` bytes: what a launcher would refuse fails here too.
Result<std::pair<std::string, std::uint64_t>> decoded_digest(
    const std::filesystem::path& zst, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
    std::string_view prefix = {}, const std::function<Result<>(std::string_view)>& sink = {});

}  // namespace publish
