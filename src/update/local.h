// The state of files on disk: digests and permission bits. `Manifest::stale` lives in
// local.cpp too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "digest.h"
#include "error.h"

// The size of the read buffer that `sha256_of` uses.
inline constexpr size_t kReadBuffer = 1 << 20;

// The SHA-256 of the file's content, read through `buffer`, which the caller may use again
// for the next file. Fails with the operating system's error alone.
Result<Digest> sha256_of(const std::filesystem::path& path, std::span<std::uint8_t> buffer);

// The SHA-256 of the file's content as 64 lowercase hex digits, read through one 1 MiB buffer.
// Fails with the operating system's error alone.
Result<std::string> sha256_of(const std::filesystem::path& path);

// Whether `s` is digest text: exactly 64 lowercase hex digits.
bool hex_digest(std::string_view s);

// Sets the permission bits to exactly 0755, whatever the umask. Fails with the OS error alone.
Result<> executable(const std::filesystem::path& path);
