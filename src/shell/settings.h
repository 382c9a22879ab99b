// The settings the launcher keeps in the settings file of the launcher home: the San Andreas
// folder and the player's download speed limit. Read and written on the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace shell {

// A settings file is a few hundred bytes; anything longer is not one.
inline constexpr size_t kSettingsLimit = 1 << 20;

struct Settings {
  std::optional<std::filesystem::path> sa;
  // Bytes a second that downloads take at most together, as the file has it ("download_limit");
  // absent or 0: no limit.
  std::optional<std::uint64_t> download_limit{};
};

// The file's bytes for `settings`: a two-space pretty JSON object {"sa": …}, with
// "download_limit" before it when the settings have one. Fails with
// "path contains invalid UTF-8 characters" for a path that is not valid UTF-8.
Result<std::string> encode_settings(const Settings& settings);

// Reads the settings file's content strictly: one JSON value, either an object whose "sa" is a
// string or null (other keys skipped, "sa" twice refused) or an array of exactly that value. A
// "download_limit" that is not a non-negative integer is skipped as if absent: no limit.
Result<Settings> parse_settings(std::string_view bytes);

// The remembered folder from the launcher home; empty on any failure, which is never shown.
// Only a regular settings file of at most `kSettingsLimit` bytes is read: a FIFO, a device or
// a larger file there counts as no folder, at once.
Settings read_settings();

// Creates the launcher home with its parents and replaces the settings file in one step: a save
// that fails part way leaves the previous file as it was. An error of the disk names the folder
// or the file.
Result<> save_settings(const Settings& settings);

}  // namespace shell
