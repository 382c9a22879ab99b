// Bytes as text: file names and paths, which may hold any bytes, made fit to show and to compare
// as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Every invalid UTF-8 sequence becomes U+FFFD, one per maximal invalid subpart.
std::string to_text(std::string_view bytes);

// A path as an error message names it.
inline std::string path_text(const std::filesystem::path& path) { return to_text(path.native()); }
