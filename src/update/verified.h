// The record of verified files: for each file of the game directory whose digest the launcher
// has computed, or which it installed after checking its digest, the file's device, inode,
// size, modification time and status-change time as they were then, the moment that stamp was
// taken, and the digest. A start takes a recorded digest only while all five values still
// match, so an unchanged client is not read again, and a changed file always is: any write
// moves the status-change time, which no user-level call can set back. The record also keeps a
// copy of the serial of the release installed, so that the damage of one file does not lose it.
//
// One file in the launcher home, read at the start of a job and replaced as a whole at its
// end. Changed on the job's thread alone. While `Manifest::stale` looks at the files, the
// threads of its pool (up to eight) read the record at once through the const `trusted`, and
// nothing changes it until they are done.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/digest.h"
#include "update/limits.h"
#include "update/stamp.h"

namespace update {

inline constexpr int kVerifiedVersion = 2;
// The coarsest tick of a file's times on a file system the launcher supports (FAT's two
// seconds): a write within it after a stamp was taken may leave the times as they were.
inline constexpr std::int64_t kCoarsestTickNs = 2'000'000'000;

class VerifiedFiles {
 public:
  struct Known {
    Stamp stamp;
    std::int64_t stamped_ns = 0;  // the clock when the stamp was taken, read before the status
    Digest digest{};
    bool operator==(const Known&) const = default;
  };

  // The record in `file`, or an empty one when the file is missing, unreadable, not a regular
  // file, larger than kMaxVerifiedBytes, of another format version, damaged or cut short.
  static VerifiedFiles read(const std::filesystem::path& file);

  // The record's bytes, and the strict reader of them: nothing for bytes that are not a whole,
  // undamaged record of this version.
  std::string encode() const;
  // The same bytes handed to `append` in pieces of about a mebibyte, so that a record of many
  // files is never whole in memory; stops at `append`'s first error.
  Result<> encode(const std::function<Result<>(std::string_view)>& append) const;
  static std::optional<VerifiedFiles> decode(std::string_view bytes);

  // Replaces `file` with the record in one step (a fresh file beside it, flushed, renamed over
  // it). On failure `file` is as it was, and the error names it.
  Result<> write(const std::filesystem::path& file);

  // The recorded digest of `path` when `st`, the status of its file now, is a regular file's
  // that equals the recorded stamp in all five values and both of its times are older than the
  // moment the stamp was taken by more than kCoarsestTickNs: a write in the same tick as the
  // stamp, right after it, may have left the times as they were. Nothing otherwise: the file
  // must be read.
  std::optional<Digest> trusted(std::string_view path, const struct stat& st) const;

  // The digest text of `dir`/`path`: the recorded digest when `trusted` gives it, else
  // `sha256_of` of the file, whose error it returns unchanged.
  Result<std::string> digest_of(const std::filesystem::path& dir, std::string_view path) const;

  // Records `path` with the stamp taken at `stamped_ns` and the digest of the content read after
  // it.
  void note(std::string_view path, const Stamp& stamp, std::int64_t stamped_ns, const Digest& digest);
  // Notes that `dir`/`path` was just installed after its content was checked against `digest`
  // (digest text), with the stamp it has now. It is recorded by `stamp_installed`; until then
  // the record has nothing for it.
  void note_installed(const std::filesystem::path& dir, std::string_view path, std::string_view digest);
  // Records every file noted as installed with its stamp taken now, once all installing is
  // done: the later the moment, the more of the files are old enough to be trusted at the next
  // start. A file whose stamp is no longer the one it had when installed was changed since, by
  // someone else, and is forgotten; so is one that cannot be looked at. Only a write by someone
  // else in the very tick of the install, which leaves the stamp as it was, goes unseen.
  void stamp_installed();
  void forget(std::string_view path);
  // Forgets every path for which `unwanted` is true.
  template <class Predicate>
  void forget_if(Predicate unwanted) {
    if (std::erase_if(files_, [&](const auto& item) { return unwanted(item.first); }) > 0) changed_ = true;
  }

  const std::map<std::string, Known, std::less<>>& files() const { return files_; }

  // The serial of the release that the game directory was last brought to, when kept here.
  std::optional<std::uint64_t> serial() const { return serial_; }
  void keep_serial(std::uint64_t serial);

  // Whether anything was recorded or forgotten, or another serial kept, since the record was
  // read or written.
  bool changed() const { return changed_; }

 private:
  // A release of many small files notes one of these per file: the folder is kept once, by its
  // place in installed_dirs_, since a whole path per file costs several times its text.
  struct Installed {
    std::string path;
    Digest digest{};
    Stamp stamp;
    std::uint32_t dir = 0;
  };

  std::map<std::string, Known, std::less<>> files_;
  std::optional<std::uint64_t> serial_;
  std::vector<std::filesystem::path> installed_dirs_;
  // A deque, so that it never holds two copies while it grows, and gives its blocks back as
  // stamp_installed moves the files into the record.
  std::deque<Installed> installed_;
  bool changed_ = false;
};

}  // namespace update
