// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// A large file fetched as several byte ranges at once: over several connections to one server
// (within Http::room) and from every server that holds its object, each range a task of the
// transfers (transfers.h), placed, retried and handed over as a whole file's download is. The
// compressed bytes are kept in the launcher home at their own offsets, with a record of the
// ranges that are whole in them; the decoder follows the part that is whole from the first byte,
// reading it back from the kept file, so a range that comes early waits on disk, not in memory.
// A kill keeps every range that came whole; the next start asks only for the others.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/part.h"
#include "update/transfers.h"
#include "update/unpack.h"

namespace update {

// Whether the file of `entry` comes in ranges: an object (the same bytes at every server, so
// that ranges from several of them fit together) whose compressed size is above kRangedFrom.
bool comes_in_ranges(const Entry& entry);
// How many ranges it comes in.
size_t ranges_of(const Entry& entry);

class RangedFile {
 public:
  // `name` of `entry` in the game directory `dir`, its bytes kept in `kept_dir`.
  RangedFile(std::string name, const Entry& entry, std::filesystem::path dir, std::filesystem::path kept_dir,
             FolderLooks* looks);
  RangedFile(const RangedFile&) = delete;
  RangedFile& operator=(const RangedFile&) = delete;

  const std::string& name() const { return name_; }
  const Entry& entry() const { return entry_; }
  size_t ranges() const { return whole_.size(); }
  // The first and the last byte of range `r`.
  std::uint64_t first(size_t r) const { return r * kRangeSize; }
  std::uint64_t last(size_t r) const { return std::min(entry_.packed, (r + 1) * kRangeSize) - 1; }
  bool whole(size_t r) const { return whole_[r]; }
  bool all_whole() const { return std::find(whole_.begin(), whole_.end(), false) == whole_.end(); }
  bool staged() const { return staged_; }
  // Bytes of the file decoded so far, the most it has been: the decoder may start again from the
  // kept bytes, and the player's bar never goes back.
  std::uint64_t decoded() const { return std::max(shown_, unpacker_.decoded()); }

  // Opens the kept file and reads the record, once: the ranges it names are whole from then on.
  Result<> open();
  // Writes `bytes` at offset `at` of the kept file.
  Result<> put(std::uint64_t at, std::string_view bytes);
  // Range `r` came whole: recorded, then decoded as far as the file is whole from its first byte;
  // once every range is, the file is checked and staged. `disk` tells a failure of this machine;
  // any other failure is of the bytes, which are then forgotten.
  Result<> completed(size_t r, bool& disk);
  // A try of one of its ranges begins or ends; with none under way the decoder's memory goes
  // (the part file with it: the next try decodes again from the kept bytes).
  void trying(bool begins);
  // What a server gave, for the log's line of the file.
  void gave(const std::string& base, std::uint64_t bytes, bool range_done);
  // Removes the kept bytes and their record.
  void forget();
  // Why the file cannot be had in this run: its bytes did not decode, or not to its digest.
  const std::optional<Error>& lost() const { return lost_; }

 private:
  Result<> record();
  Result<> advance(bool& disk);
  // The bytes are damaged: forgotten, and the file lost for this run.
  void lose(const Error& error);

  std::string name_;
  Entry entry_;
  std::filesystem::path dir_, bytes_path_, record_path_;
  PartFile part_;
  Unpacker unpacker_;
  Fd fd_;
  std::vector<bool> whole_;
  bool opened_ = false, part_open_ = false, staged_ = false;
  std::uint64_t fed_ = 0;  // kept bytes the decoder has taken
  std::uint64_t shown_ = 0;
  size_t trying_ = 0;
  std::optional<Error> lost_;
  struct Given {
    std::uint64_t bytes = 0;
    size_t ranges = 0;
  };
  std::map<std::string, Given> given_;
};

// One range of a RangedFile.
class RangeTask final : public Task {
 public:
  RangeTask(std::shared_ptr<RangedFile> file, size_t range);

  std::variant<Request, Ended> begin() override;
  Result<> body(const Reply& reply, std::string_view piece) override;
  Ended end(Exchange exchange) override;
  void abandon() override;
  std::uint64_t done() const override { return file_->decoded(); }
  std::uint64_t left() const override { return length() - got_; }
  std::uint64_t memory() const override { return decoder_memory(file_->entry().size); }
  const void* group() const override { return file_.get(); }
  void asked_of(std::string_view base) override { base_ = base; }
  std::string what() const override;
  bool by_content() const override { return true; }
  Account account() const override { return {.wire = wire_, .decoded = got_}; }

 private:
  std::uint64_t length() const { return file_->last(range_) + 1 - file_->first(range_); }
  void stop_trying();

  std::shared_ptr<RangedFile> file_;
  size_t range_;
  std::string base_;
  std::uint64_t got_ = 0;    // bytes of the range written at their offsets, over all tries
  std::uint64_t wire_ = 0;   // body bytes received, over all tries
  std::uint64_t given_ = 0;  // of got_, those not yet told to the file's account
  bool in_try_ = false;
  // Of this try alone:
  bool began_ = false;
  std::uint64_t at_ = 0;    // the offset in the file of the answer's next byte
  bool misplaced_ = false;  // a 206 whose range does not start where it was asked
  // An answer with the whole body, from a server that does not take ranges (or a range from
  // before the one asked): read to its end and
  // placed whole, so that its bytes serve every range and the other ranges are not asked again
  // (each asking from the first byte would bring the file once a range).
  bool whole_body_ = false;
};

}  // namespace update
