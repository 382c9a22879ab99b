// The signed manifest of the game client: one entry per file of the game directory. The
// launcher takes a manifest only through `Manifest::verified`, which parses nothing before the
// Ed25519 signature over its bytes has been checked; `Manifest::parse` alone is the publisher's,
// for the manifest of its own release folder.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace update {

using PublicKey = std::array<std::uint8_t, 32>;

class VerifiedFiles;

struct Entry {
  std::uint64_t size = 0;  // of the unpacked file
  std::string sha256;      // of the unpacked file, 64 lowercase hex digits
  std::uint64_t packed = 0;
  // The manifest's "objects" folder, copied into each of its entries by the reader, so that an
  // entry alone says where its bytes lie (release_layout.h); empty for a manifest without one.
  std::string objects{};
  bool operator==(const Entry&) const = default;
};

// A patch of one file: zstd data that decodes, with the file's earlier content as its prefix,
// to the content that `files` lists. It lies at "<objects>/<from>-<to>.zst", or at
// "patches/<path>/<from>.zst" in a manifest without an objects folder.
struct Patch {
  std::string from;        // SHA-256 of the earlier content, 64 lowercase hex digits
  std::string sha256;      // of the patch file itself
  std::uint64_t size = 0;  // of the patch file itself
  bool operator==(const Patch&) const = default;
};

struct Manifest {
  // Keyed by the path relative to the game directory, in byte order of the keys.
  std::map<std::string, Entry> files;
  // The release's number: a launcher never takes a release lower than one it has installed.
  // Absent in manifests published before releases were numbered.
  std::optional<std::uint64_t> serial;
  // For a path of `files`, the patches that lead to its content from earlier ones.
  std::map<std::string, std::vector<Patch>> patches;
  // The folder below the release where its objects lie, each named by its content: a manifest
  // with one never names bytes that a later release could replace. Absent in manifests of the
  // earlier layout ("files/" and "patches/", by path).
  std::optional<std::string> objects;

  // Checks the key, the signature's length and the signature over the exact bytes, and only
  // then parses them, names checked. Each failure has its own outermost message.
  //
  // The members of each record, which are required and how each is read, are the rows of the
  // table in manifest_members.h: a wrong type, a member given twice or a folder that is refused
  // is refused.
  static Result<Manifest> verified(std::string_view manifest, std::string_view signature,
                                   const PublicKey& key);
  // The same with every key a launcher trusts (the list it is built with, in order): accepted
  // when one of them vouches for the manifest; otherwise the first key's refusal.
  static Result<Manifest> verified(std::string_view manifest, std::string_view signature,
                                   std::span<const PublicKey> keys);

  // Whether the reader holds the names of `files` to the path rule (path_rule.h): a launcher's
  // always does; the publisher reads the release it publishes over as it stands.
  enum class Names { Checked, AsTheyAre };

  // The strict reader of "manifest.json" alone, without any signature check. Its errors name
  // the line and column; names that break the path rule fail as check_names says, before
  // anything is asked for any of them.
  static Result<Manifest> parse(std::string_view manifest, Names names = Names::Checked);

  // The manifest's text as the publisher signs it, with the same field names `parse` reads:
  // one line of JSON, members in byte order; "serial" and "objects" only when present, a path's
  // "patches" only when it has any. Each entry's copy of the objects folder is not written.
  std::string text() const;

  // The entries whose file below `dir` is missing, of another size, unreadable or of another
  // digest, in map order. Never fails. The views point into `files`.
  //
  // A file that `verified` vouches for (see VerifiedFiles::trusted) is not read; the others of
  // the right size are hashed. The files are looked at and hashed on up to one thread per core
  // (at most kMaxThreads), each with one kReadBuffer buffer. Afterwards `verified` holds the digest of every
  // file hashed here and nothing for listed paths whose file is missing, unreadable, or changed
  // since it was recorded; what it knows of unchanged files stays, also of paths the manifest
  // does not list.
  std::vector<std::string_view> stale(const std::filesystem::path& dir, VerifiedFiles& verified) const;
  // The same with no record: every file of the right size is hashed.
  std::vector<std::string_view> stale(const std::filesystem::path& dir) const;

  // The patch listed for `name` from the content whose digest is `from`, or none.
  const Patch* patch_from(std::string_view name, std::string_view from) const;
};

// The outermost message of a signature that does not match the manifest's bytes.
inline constexpr std::string_view kSignatureMismatch = "the manifest's signature does not match";

// Whether `folder` may be a manifest's objects folder: one or more names of ASCII letters,
// digits, '.', '_' and '-' joined by '/', none of them "." or "..", 255 bytes at most. Such a
// folder stays below the release and needs no escape in a URL.
bool objects_folder_allowed(std::string_view folder);

// Where a release's whole file `name`, listed with `entry`, lies below its base: in the objects
// folder of its manifest, else by its path (release_layout.h).
std::string file_request(std::string_view name, const Entry& entry);

// Where the patch `patch` to the file `name`, listed with `entry`, lies below the release's base.
std::string patch_request(std::string_view name, const Entry& entry, const Patch& patch);

// The signature check alone: the key, the signature's length, and the signature over the exact
// bytes, each refusal with its own outermost message.
Result<> check_signature(std::string_view manifest, std::string_view signature, const PublicKey& key);

}  // namespace update
