// The signed manifest of the game client: one entry per file of the game directory.
// Nothing is parsed before its Ed25519 signature has been checked.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

using PublicKey = std::array<std::uint8_t, 32>;

class VerifiedFiles;

struct Entry {
  std::uint64_t size = 0;  // of the unpacked file
  std::string sha256;      // of the unpacked file, 64 lowercase hex digits
  std::uint64_t packed = 0;
  bool operator==(const Entry&) const = default;
};

struct Manifest {
  // Keyed by the path relative to the game directory, in byte order of the keys.
  std::map<std::string, Entry> files;

  // Checks the key, the signature's length and the signature over the exact bytes, and only
  // then parses them. Each failure has its own outermost message.
  static Result<Manifest> verified(std::string_view manifest, std::string_view signature,
                                   const PublicKey& key);

  // The strict reader of "manifest.json" alone, without any signature check. Its errors name
  // the line and column.
  static Result<Manifest> parse(std::string_view manifest);

  // The entries whose file below `dir` is missing, of another size, unreadable or of another
  // digest, in map order. Never fails. The views point into `files`.
  //
  // A file that `verified` vouches for (see VerifiedFiles::trusted) is not read; the others of
  // the right size are hashed. The files are looked at and hashed on up to one thread per core
  // (at most 8), each with one 1 MiB buffer. Afterwards `verified` holds the digest of every
  // file hashed here and nothing for paths the manifest does not list or whose file is missing,
  // of another size or unreadable.
  std::vector<std::string_view> stale(const std::filesystem::path& dir, VerifiedFiles& verified) const;
  // The same with no record: every file of the right size is hashed.
  std::vector<std::string_view> stale(const std::filesystem::path& dir) const;
};
