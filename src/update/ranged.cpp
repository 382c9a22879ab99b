#include "update/ranged.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "home_files.h"
#include "log.h"
#include "text.h"
#include "update/digest.h"
#include "update/limits.h"
#include "update/release_layout.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// The record's first line: what the ranges are of, so that a record of another cut is not read.
std::string record_head(const Entry& entry) {
  return std::to_string(entry.packed) + " " + std::to_string(kRangeSize) + "\n";
}

}  // namespace

bool comes_in_ranges(const Entry& entry) {
  // A compressed size past what the file can come as is no size to lay the kept bytes out by.
  return !entry.objects.empty() && entry.packed > kRangedFrom && entry.packed <= packed_bound(entry.size) &&
         parse_digest(entry.sha256).has_value();
}

size_t ranges_of(const Entry& entry) {
  return static_cast<size_t>((entry.packed + kRangeSize - 1) / kRangeSize);
}

RangedFile::RangedFile(std::string name, const Entry& entry, fs::path dir, fs::path kept_dir,
                       FolderLooks* looks)
    : name_(std::move(name)),
      entry_(entry),
      dir_(std::move(dir)),
      bytes_path_(kept_ranged_file(kept_dir, entry.sha256)),
      record_path_(kept_ranges_record(kept_dir, entry.sha256)),
      part_(dir_, name_, entry.sha256, looks),
      unpacker_(entry.size),
      whole_(ranges_of(entry), false) {}

Result<> RangedFile::open() {
  if (opened_) return {};
  Fd fd(::open(bytes_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return fail(Error::os(errno).context(path_text(bytes_path_)));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context(path_text(bytes_path_)));
  // The record is believed only for bytes of this very size: it was written after them.
  auto kept = read_regular_file(record_path_, 1 << 20, Links::Refuse);
  std::string head = record_head(entry_);
  bool usable = kept && static_cast<std::uint64_t>(st.st_size) == entry_.packed && kept->starts_with(head) &&
                kept->size() == head.size() + whole_.size();
  for (size_t r = 0; usable && r < whole_.size(); ++r) whole_[r] = (*kept)[head.size() + r] == '1';
  if (!usable) {
    std::fill(whole_.begin(), whole_.end(), false);
    ::unlink(record_path_.c_str());
    // Sparse while the ranges come: the room check counts the file at its full size.
    if (::ftruncate(fd.get(), 0) != 0 || ::ftruncate(fd.get(), static_cast<off_t>(entry_.packed)) != 0)
      return fail(Error::os(errno).context(path_text(bytes_path_)));
  }
  fd_ = std::move(fd);
  opened_ = true;
  return {};
}

Result<> RangedFile::put(std::uint64_t at, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(Error::os(n < 0 ? errno : EIO).context(path_text(bytes_path_)));
    bytes.remove_prefix(static_cast<size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<> RangedFile::record() {
  // The bytes reach the disk before the record that names them.
  if (::fsync(fd_.get()) != 0) return fail(Error::os(errno).context(path_text(bytes_path_)));
  std::string text = record_head(entry_);
  for (bool w : whole_) text += w ? '1' : '0';
  return replace_file(record_path_, text);
}

Result<> RangedFile::completed(size_t r, bool& disk) {
  disk = false;
  if (!whole_[r]) {
    whole_[r] = true;
    // Keeping is a saving for later: a record that cannot be written costs only that.
    (void)record();
  }
  return advance(disk);
}

Result<> RangedFile::advance(bool& disk) {
  if (staged_) return {};
  if (!part_open_) {
    if (auto opened = part_.open(); !opened) {
      disk = true;
      return opened;
    }
    part_open_ = true;
    shown_ = decoded();
    unpacker_.reset();
    fed_ = 0;
  }
  std::string buffer;
  while (fed_ < entry_.packed && whole_[static_cast<size_t>(fed_ / kRangeSize)]) {
    std::uint64_t end = last(static_cast<size_t>(fed_ / kRangeSize)) + 1;
    buffer.resize(static_cast<size_t>(std::min<std::uint64_t>(kReadBack, end - fed_)));
    ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), static_cast<off_t>(fed_));
    if (n <= 0) {
      disk = true;
      return fail(Error::os(n < 0 ? errno : EIO).context(path_text(bytes_path_)));
    }
    auto fed = unpacker_.feed(std::string_view(buffer.data(), static_cast<size_t>(n)),
                              [this](std::string_view out) { return part_.write(out); });
    if (!fed) {
      disk = part_.disk_fault();
      Error error = decoding_error(name_, std::move(fed.error()));
      if (!disk) lose(error);
      return fail(std::move(error));
    }
    fed_ += static_cast<std::uint64_t>(n);
  }
  if (fed_ < entry_.packed) return {};
  unpacker_.release();
  if (auto good = part_.check(unpacker_); !good) {
    part_.discard();
    part_open_ = false;
    lose(good.error());
    return good;
  }
  if (auto done = part_.stage(); !done) {
    part_open_ = false;
    disk = true;
    return done;
  }
  part_open_ = false;
  staged_ = true;
  std::string each;
  for (const auto& [base, given] : given_) {
    each += each.empty() ? ": " : "; ";
    each += base + " gave " + std::to_string(given.bytes) + " bytes in " + std::to_string(given.ranges) +
            (given.ranges == 1 ? " range" : " ranges");
  }
  log_line("download " + name_ + ", whole in " + std::to_string(whole_.size()) + " ranges of " +
           std::to_string(entry_.packed) + " bytes" + (each.empty() ? ", all kept from before" : each));
  forget();
  return {};
}

void RangedFile::trying(bool begins) {
  if (begins) {
    ++trying_;
    return;
  }
  if (trying_ > 0 && --trying_ == 0 && !staged_ && part_open_) {
    // Nothing of the file is under way: no decoder is held for it in the meantime.
    part_.discard();
    part_open_ = false;
    shown_ = decoded();
    unpacker_.reset();
    unpacker_.release();
    fed_ = 0;
  }
}

void RangedFile::gave(const std::string& base, std::uint64_t bytes, bool range_done) {
  Given& given = given_[base];
  given.bytes += bytes;
  if (range_done) ++given.ranges;
}

void RangedFile::lose(const Error& error) {
  lost_ = error;
  forget();
}

void RangedFile::forget() {
  std::fill(whole_.begin(), whole_.end(), false);
  fd_ = Fd();
  opened_ = false;
  ::unlink(record_path_.c_str());
  ::unlink(bytes_path_.c_str());
}

RangeTask::RangeTask(std::shared_ptr<RangedFile> file, size_t range)
    : file_(std::move(file)), range_(range) {}

std::string RangeTask::what() const {
  return file_->name() + ", bytes " + std::to_string(file_->first(range_)) + "-" +
         std::to_string(file_->last(range_));
}

std::variant<Request, Ended> RangeTask::begin() {
  began_ = misplaced_ = whole_body_ = false;
  if (file_->staged()) return Ended{.result = {}};
  // The ranges that came before are gone with the damaged bytes, and their tasks are done: the
  // file cannot be whole in this run. The next start asks for all of it.
  if (file_->lost()) return Ended{.result = fail(*file_->lost()), .local = true};
  if (auto opened = file_->open(); !opened) return Ended{.result = std::move(opened), .local = true};
  if (file_->whole(range_)) {
    // Kept from an earlier run. The decoder takes it when a range before it completes, or here
    // when every range was kept.
    if (!file_->all_whole()) return Ended{.result = {}};
    bool disk = false;
    file_->trying(true);
    auto done = file_->completed(range_, disk);
    file_->trying(false);
    if (!done) return Ended{.result = std::move(done), .local = disk, .broken = !disk};
    return Ended{.result = {}};
  }
  in_try_ = true;
  file_->trying(true);
  // The whole object's bound, not the range's: a server that answers with more than asked is
  // read as far as the range needs, and then left.
  return Request{.path = file_request(file_->name(), file_->entry()),
                 .limit = packed_bound(file_->entry().size),
                 .from = file_->first(range_) + got_,
                 .to = file_->last(range_)};
}

Result<> RangeTask::body(const Reply& reply, std::string_view piece) {
  std::uint64_t want = file_->first(range_) + got_;
  if (!began_) {
    began_ = true;
    if (reply.status == 206) {
      // A range that begins before the one asked is placed by its own offsets, and what comes
      // before the range is dropped; one that begins after it cannot be placed at all.
      auto start = range_start(reply.content_range);
      if (!start || *start > want) {
        misplaced_ = true;
        return fail(Error("the answer's range does not start at byte " + std::to_string(want))
                        .context(file_request(file_->name(), file_->entry())));
      }
      at_ = *start;
      // One that begins before it is read on as a whole body is: a server that answers every
      // range from further back would otherwise send the bytes before each range again and again.
      whole_body_ = *start < want;
    } else {
      // A whole body: a server that does not take ranges. Its bytes are placed by their offset
      // from the first byte.
      at_ = 0;
      whole_body_ = true;
    }
  }
  wire_ += piece.size();
  std::uint64_t end = file_->last(range_) + 1;
  std::uint64_t from = at_;
  at_ += piece.size();
  if (whole_body_) {
    // Another answer brought the whole file already: nothing more is wanted of this one.
    if (file_->staged()) return fail(Error("the file is whole"));
    // Every byte of the body at its offset: the ranges it passes are whole on disk.
    if (auto put = file_->put(from, piece); !put) return put;
    if (at_ > want && from < end) {
      std::uint64_t take = std::min(at_, end) - std::max(from, want);
      got_ += take;
      given_ += take;
    }
    return {};
  }
  // Only what falls in the range is placed: what comes before it, or after it, is dropped.
  if (at_ > want && from < end) {
    std::uint64_t skip = want > from ? want - from : 0;
    std::uint64_t take = std::min(at_, end) - std::max(from, want);
    if (auto put = file_->put(want, piece.substr(static_cast<size_t>(skip), static_cast<size_t>(take))); !put)
      return put;
    got_ += take;
    given_ += take;
  }
  // The range is whole: the rest of a longer answer is not waited for.
  if (got_ == length()) return fail(Error("the range is whole"));
  return {};
}

void RangeTask::stop_trying() {
  if (!in_try_) return;
  in_try_ = false;
  if (given_ > 0) file_->gave(base_, std::exchange(given_, 0), false);
  file_->trying(false);
}

void RangeTask::abandon() { stop_trying(); }

Ended RangeTask::end(Exchange e) {
  std::string path = file_request(file_->name(), file_->entry());
  if (whole_body_ && file_->staged()) {
    stop_trying();
    return {.result = {}};
  }
  if (got_ == length()) {
    // Decoded before the file counts this try as over: the decoder stays while it is needed.
    file_->gave(base_, std::exchange(given_, 0), true);
    bool disk = false;
    auto done = file_->completed(range_, disk);
    // A whole body placed every range it passed: each is whole, and none is asked again.
    for (size_t r = 0; done && whole_body_ && r < file_->ranges() && file_->last(r) < at_; ++r)
      if (!file_->whole(r) && !file_->staged()) done = file_->completed(r, disk);
    stop_trying();
    if (!done) return {.result = std::move(done), .local = disk, .broken = !disk};
    return {.result = {}};
  }
  stop_trying();
  if (misplaced_) return {.result = std::move(e.result), .broken = true};
  if (!e.result) {
    if (e.transient())
      return {.result = std::move(e.result), .transient = true, .retry_after = e.retry_after};
    bool missing = e.status == 404 || e.status == 410;
    return {.result = std::move(e.result), .broken = missing};
  }
  return {.result = fail(Error("the answer ended at byte " + std::to_string(file_->first(range_) + got_) +
                               ", before the range did")
                             .context(path)),
          .transient = true};
}

}  // namespace update
