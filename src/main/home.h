// The launcher home, "Library/Application Support/VelmorDrovask" in the user's home folder,
// and the one setting kept there in "settings.json": the San Andreas folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

inline constexpr const char* kSettingsFile = "settings.json";

struct Settings {
  std::optional<std::filesystem::path> sa;
};

// The launcher home: $HOME when set and not empty, else the user database's home folder.
// Fails with "no folder for the game's data" when neither gives one. Creates nothing.
Result<std::filesystem::path> home();

// The file's bytes for `settings`: a two-space pretty JSON object {"sa": …}. Fails with
// "path contains invalid UTF-8 characters" for a path that is not valid UTF-8.
Result<std::string> encode_settings(const Settings& settings);

// Reads "settings.json" content strictly: one JSON value, either an object whose "sa" is a
// string or null (other keys skipped, "sa" twice refused) or an array of exactly that value.
Result<Settings> parse_settings(std::string_view bytes);

// The remembered folder from the launcher home; empty on any failure, which is never shown.
Settings read_settings();

// Creates the launcher home with its parents and writes "settings.json" as a whole.
Result<> save_settings(const Settings& settings);
