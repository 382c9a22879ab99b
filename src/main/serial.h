// The serial of the release installed in the game directory, kept in a file of its own in the
// launcher home (the record of verified files keeps a second copy). Used on the job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace shell {

// The highest serial of a release the game directory was brought to, as decimal digits and a
// line feed; twenty digits and the line feed hold every serial.
inline constexpr size_t kSerialLimit = 21;

// The serial kept in `launcher_home`, or none. A file that is not a regular file of at most a
// number's length holding digits and a line feed counts as none: only someone who can write the
// launcher home can damage it, and they could as well change the game directory itself, so
// refusing every release for ever would protect nothing and shut the player out. The record of
// verified files keeps a second copy, so that a file damaged by accident loses nothing.
std::optional<std::uint64_t> read_serial(const std::filesystem::path& launcher_home);

// The file's content for `serial`, and the strict reader of it.
std::string encode_serial(std::uint64_t serial);
std::optional<std::uint64_t> parse_serial(std::string_view bytes);

// Replaces the kept serial in one step (a fresh file beside it, flushed, renamed over it),
// whatever stands at its name: a link or a FIFO is replaced by the rename, a folder removed first.
// An error names the file.
Result<> save_serial(const std::filesystem::path& launcher_home, std::uint64_t serial);

}  // namespace shell
