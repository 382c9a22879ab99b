// The state of files on disk: digests and permission bits. `Manifest::stale` lives in
// local.cpp too.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

// The SHA-256 of the file's content as 64 lowercase hex digits, read through one 1 MiB buffer.
// Fails with the operating system's error alone.
Result<std::string> sha256_of(const std::filesystem::path& path);

// Whether `s` is digest text: exactly 64 lowercase hex digits.
bool hex_digest(std::string_view s);

// Sets the permission bits to exactly 0755, whatever the umask. Fails with the OS error alone.
Result<> executable(const std::filesystem::path& path);
