// The publisher's zstd files: a client file compressed whole, a patch to a file from its earlier
// content, and what such a file decodes to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace publish {

// The content that a file compressed must have: the digest and length that the release will
// list for it.
struct Content {
  std::string_view sha256;
  std::uint64_t size = 0;
};

// The refusal of a file whose bytes, as they were compressed, are not the content listed for it:
// something wrote to it while the publisher read it.
inline constexpr std::string_view kChangedWhileRead =
    "the file changed while it was read: publish again once nothing writes to it";

// What stands at an object's name already: left as it is, or replaced in one step (bytes that
// do not hold what the name says, which a crash or a faulty disk left).
enum class Standing { Keep, Replace };

// Compresses `source` into `target` at `level`, with frame checksums and the content size in the
// frame header, using `workers` threads inside the file when more than 1. Given `content`, the
// bytes compressed are hashed as they are read: when they are not of that content, the file is
// refused with kChangedWhileRead and nothing is named. Written through a fresh file given the
// name `target` in one step: `target` is never seen half-written. With Standing::Keep it is
// named only where nothing stands at that name, and false tells that something stood there
// (left as it was).
Result<bool> compress(const std::filesystem::path& source, const std::filesystem::path& target, int level,
                      int workers, const std::optional<Content>& content = std::nullopt,
                      Standing standing = Standing::Keep);

// Compresses the file `source` (or, in the second form, the bytes `source`) into `target`
// against `earlier` (a file's earlier content) as zstd's prefix, with long-distance matching and
// a window that reaches across it, at `level`: a patch that decodes, with `earlier` as its
// prefix, to the content of `source`. Checked and written as `compress` does, its folders made
// first.
Result<bool> make_patch(std::string_view earlier, const std::filesystem::path& source,
                        const std::filesystem::path& target, int level,
                        const std::optional<Content>& content = std::nullopt,
                        Standing standing = Standing::Keep);
Result<bool> make_patch_of_bytes(std::string_view earlier, std::string_view source,
                                 const std::filesystem::path& target, int level,
                                 const std::optional<Content>& content = std::nullopt,
                                 Standing standing = Standing::Keep);

// The SHA-256 and length of what the zstd file `zst` decodes to, against `prefix` for a patch;
// every decoded piece goes to `sink` too when one is given. Decoded with the limits a launcher
// sets for a file of at most `limit` bytes: what a launcher would refuse fails here too.
Result<std::pair<std::string, std::uint64_t>> decoded_digest(
    const std::filesystem::path& zst, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
    std::string_view prefix = {}, const std::function<Result<>(std::string_view)>& sink = {});

}  // namespace publish
