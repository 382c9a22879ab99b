// The record of verified files: for each file of the game directory whose digest the launcher
// has computed, or which it installed after checking its digest, the file's device, inode,
// size, modification time and status-change time as they were then, and the digest. A start
// takes a recorded digest only while all five values still match, so an unchanged client is
// not read again, and a changed file always is: any write moves the status-change time, which
// no user-level call can set back.
//
// One file in the launcher home, read at the start of a job and replaced as a whole at its
// end. Used on the job's thread alone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "local.h"

inline constexpr int kVerifiedVersion = 1;
// Far beyond a record of a few hundred thousand files; a larger file is not one of ours.
inline constexpr size_t kMaxVerifiedBytes = size_t{256} << 20;

// What a file's status says of its identity and its last change, times in nanoseconds.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of a status that `stat` filled in (one file per platform, the times' fields
// differ).
Stamp stamp_of(const struct stat& st);

class VerifiedFiles {
 public:
  struct Known {
    Stamp stamp;
    Digest digest{};
    bool operator==(const Known&) const = default;
  };

  // The record in `file`, or an empty one when the file is missing, unreadable, not a regular
  // file, larger than kMaxVerifiedBytes, of another format version, damaged or cut short.
  static VerifiedFiles read(const std::filesystem::path& file);

  // The record's bytes, and the strict reader of them: nothing for bytes that are not a whole,
  // undamaged record of this version.
  std::string encode() const;
  static std::optional<VerifiedFiles> decode(std::string_view bytes);

  // Stamps the record with the current time and replaces `file` with it in one step (a fresh
  // file beside it, flushed, renamed over it). On failure `file` is as it was.
  Result<> write(const std::filesystem::path& file);

  // The recorded digest of `path` when `st`, the status of its file now, is a regular file's
  // that equals the recorded stamp in all five values and both of its times are more than one
  // second older than the record (a file system with coarse times cannot tell apart a change
  // made in the same tick as the recording). Nothing otherwise: the file must be read.
  std::optional<Digest> trusted(std::string_view path, const struct stat& st) const;

  // The digest text of `dir`/`path`: the recorded digest when `trusted` gives it, else
  // `sha256_of` of the file, whose error it returns unchanged.
  Result<std::string> digest_of(const std::filesystem::path& dir, std::string_view path) const;

  // Records `path` with the stamp taken before its content was read and the digest found.
  void note(std::string_view path, const Stamp& stamp, const Digest& digest);
  // Records `dir`/`path`, just installed after its content was checked against `digest` (digest
  // text), with the stamp it has now. A file that cannot be looked at is forgotten instead.
  void note_installed(const std::filesystem::path& dir, std::string_view path, std::string_view digest);
  void forget(std::string_view path);
  // Forgets every path for which `unwanted` is true.
  template <class Predicate>
  void forget_if(Predicate unwanted) {
    if (std::erase_if(files_, [&](const auto& item) { return unwanted(item.first); }) > 0) changed_ = true;
  }

  const std::map<std::string, Known, std::less<>>& files() const { return files_; }
  // When the record was written, in nanoseconds since the epoch; 0 for one never written.
  std::int64_t written_ns() const { return written_ns_; }
  // Whether anything was recorded or forgotten since the record was read or written.
  bool changed() const { return changed_; }

 private:
  std::map<std::string, Known, std::less<>> files_;
  std::int64_t written_ns_ = 0;
  bool changed_ = false;
};
