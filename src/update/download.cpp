#include "update/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "home_files.h"
#include "update/release_layout.h"

namespace update {

namespace fs = std::filesystem;

Download::Download(std::string name, const Entry& entry, fs::path dir, fs::path kept_dir, FolderLooks* looks)
    : name_(std::move(name)),
      path_(file_request(name_, entry)),
      entry_(entry),
      dir_(std::move(dir)),
      kept_path_(kept_dir.empty() || !parse_digest(entry.sha256) ? fs::path()
                                                                 : kept_file(kept_dir, entry.sha256)),
      bound_(packed_bound(entry.size)),
      part_(dir_, name_, entry.sha256, looks),
      unpacker_(entry.size) {}

std::uint64_t Download::memory() const { return decoder_memory(entry_.size); }

std::variant<Request, Ended> Download::begin() {
  began_ = wrong_range_ = content_fault_ = whole_as_announced_ = false;
  received_ = 0;
  if (auto opened = open_part(); !opened) return Ended{.result = std::move(opened), .local = true};
  if (auto resumed = resume(); !resumed) {
    unpacker_.release();
    return lost(std::move(resumed.error()), true);
  }
  resumed_ = from_ > 0;
  // The kept bytes are the whole file: a run that ended before the rename left them.
  if (resumed_ && unpacker_.decoded() == entry_.size && unpacker_.finish()) {
    unpacker_.release();
    return install(true);
  }
  Request request{.path = path_, .limit = bound_, .from = from_};
  // An object's name is its content: the rest may come from any server, whose validator of it is
  // its own. The digest decides in the end.
  if (resumed_ && !by_content()) request.if_range = validator_;
  return request;
}

FileVerdict file_verdict(const FileTry& t) {
  if (!t.ok) {
    if (t.resumed && t.status == 416 && (t.restarted || t.came_short)) return FileVerdict::kDamaged;
    bool kept_bytes_suspect = t.resumed && (t.content_fault || t.status == 416);
    if (t.wrong_range || kept_bytes_suspect)
      return t.restarted ? FileVerdict::kFailed : FileVerdict::kStartOver;
    if (t.passes) return FileVerdict::kCut;
    if (t.disk_fault) return FileVerdict::kLocal;
    bool missing = t.status == 404 || t.status == 410;
    return missing || t.content_fault ? FileVerdict::kBroken : FileVerdict::kFailed;
  }
  if (!t.decoded_whole) {
    if (t.whole_as_announced && t.came_short) return FileVerdict::kDamaged;
    return t.whole_as_announced ? FileVerdict::kShortAsAnnounced : FileVerdict::kCutShort;
  }
  if (t.digest_wrong) {
    if (!t.resumed) return FileVerdict::kBroken;
    return t.restarted ? FileVerdict::kFailed : FileVerdict::kStartOver;
  }
  return FileVerdict::kWhole;
}

Ended Download::end(Exchange e) {
  kept_fd_ = Fd();
  // Hundreds of files wait their turn or are done: only a try under way holds a decoder.
  unpacker_.release();
  bool ok = e.result.has_value();
  FileTry t{.ok = ok,
            .status = e.status,
            .passes = e.transient(),
            // A whole body answered a range request: it counts as the start again from byte 0.
            .resumed = resumed_ && from_ > 0,
            .restarted = restarted_,
            .came_short = came_short_,
            .wrong_range = wrong_range_,
            .content_fault = content_fault_,
            .disk_fault = part_.disk_fault(),
            .whole_as_announced = whole_as_announced_,
            .decoded_whole = ok && unpacker_.decoded() >= entry_.size && unpacker_.finish()};
  return carry_out(file_verdict(t), std::move(e.result), e.retry_after, t.resumed);
}

Ended Download::carry_out(FileVerdict verdict, Result<> result, std::chrono::seconds retry_after,
                          bool resumed) {
  switch (verdict) {
    case FileVerdict::kWhole:
      return install(resumed);
    case FileVerdict::kDamaged:
      return lost(Error("the file came damaged").context(name_), false, true);
    case FileVerdict::kBroken:
      return lost(std::move(result.error()), false, true);
    case FileVerdict::kFailed:
      return lost(std::move(result.error()), false);
    case FileVerdict::kLocal:
      return lost(std::move(result.error()), true);
    case FileVerdict::kStartOver:
      return again(std::move(result.error()));
    case FileVerdict::kCut:
      return cut(std::move(result.error()), retry_after);
    case FileVerdict::kShortAsAnnounced:
      came_short_ = true;
      break;
    case FileVerdict::kCutShort:
      break;
  }
  return cut(
      Error("the answer ended after " + std::to_string(from_ + received_) + " bytes, before the file did")
          .context(path_),
      std::chrono::seconds(0));
}

Error Download::named(Error error) const {
  // An object's path names a digest: the player is told which game file it is.
  if (entry_.objects.empty() || error.outer() == name_) return error;
  return std::move(error).context(name_);
}

Ended Download::cut(Error error, std::chrono::seconds retry_after) {
  spill_kept();
  part_.discard();
  return {.result = fail(named(std::move(error))), .transient = true, .retry_after = retry_after};
}

void Download::abandon() {
  // Another server may go on from what came (by Range), in this run or the next.
  spill_kept();
  kept_fd_ = Fd();
  unpacker_.release();
  part_.discard();
}

Result<> Download::open_part() {
  if (auto opened = part_.open(); !opened) return opened;
  unpacker_.reset();
  from_ = 0;
  validator_.clear();
  return {};
}

Result<> Download::start_over() {
  if (auto emptied = part_.empty(); !emptied) return fail(std::move(emptied.error()).context(name_));
  unpacker_.reset();
  from_ = 0;
  return {};
}

Result<> Download::decode(std::string_view piece) {
  auto fed = unpacker_.feed(piece, [this](std::string_view out) { return part_.write(out); });
  if (!fed) {
    if (!part_.disk_fault()) content_fault_ = true;
    return fail(decoding_error(name_, std::move(fed.error())));
  }
  return {};
}

Fd Download::open_kept(int flags) {
  if (kept_path_.empty()) return {};
  Fd fd(::open(kept_path_.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  kept_there_ = fd || errno != ENOENT;
  struct stat st {};
  if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) return fd;
  if (kept_there_) forget_kept();
  return {};
}

Result<> Download::resume() {
  Fd fd = open_kept(O_RDONLY);
  if (!fd) return {};
  char head[kLongestValidator + 1];  // the validator and its line feed
  ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
  std::string_view line(head, n > 0 ? static_cast<size_t>(n) : 0);
  size_t end = line.find('\n');
  bool usable = end != std::string_view::npos;
  if (usable) {
    validator_ = line.substr(0, end);
    auto read = unpack_file(
        fd.get(), end + 1, unpacker_, [this](std::string_view out) { return part_.write(out); }, bound_);
    if (!read && part_.disk_fault()) return fail(std::move(read.error()).context(name_));
    usable = read.has_value();
    from_ = read.value_or(0);
  }
  if (!usable || from_ == 0) {
    forget_kept();
    return start_over();
  }
  return {};
}

Result<> Download::body(const Reply& reply, std::string_view piece) {
  if (!began_) {
    began_ = true;
    whole_as_announced_ = reply.status == 200 && reply.length.has_value();
    if (from_ > 0 && reply.status == 206) {
      if (range_start(reply.content_range) != from_) {
        wrong_range_ = true;
        return fail(
            Error("the answer's range does not start at byte " + std::to_string(from_)).context(path_));
      }
      kept_fd_ = open_kept(O_WRONLY | O_APPEND);
    } else {
      // A whole body: asked so, or a server that did not honour the range, or a file changed
      // since the kept bytes came.
      if (from_ > 0) {
        if (auto emptied = start_over(); !emptied) return emptied;
      }
      keep_from_start(reply.validator);
    }
  }
  // What fits in the bound is decoded first: a stream that decodes past the file's size is
  // told as that, wherever the pieces happen to end.
  std::uint64_t room = bound_ - from_ - received_;
  std::string_view within = piece.substr(0, static_cast<size_t>(std::min<std::uint64_t>(room, piece.size())));
  append_kept(within);
  received_ += within.size();
  wire_ += piece.size();
  if (auto decoded = decode(within); !decoded) return decoded;
  if (within.size() < piece.size()) {
    content_fault_ = true;
    return fail(too_long(path_, bound_));
  }
  return {};
}

void Download::keep_from_start(const std::string& validator) {
  // Bytes kept before are of another answer.
  if (kept_there_) forget_kept();
  kept_fd_ = Fd();
  held_.clear();
  holding_ = false;
  if (kept_path_.empty()) return;
  held_ = validator + "\n";
  holding_ = true;
}

void Download::append_kept(std::string_view piece) {
  if (kept_fd_) {
    if (!write_all(kept_fd_.get(), piece)) forget_kept();
    return;
  }
  if (!holding_) return;
  held_.append(piece);
  if (held_.size() > kHeldBeforeKept) spill_kept();
}

void Download::spill_kept() {
  if (!holding_) return;
  std::string bytes = std::exchange(held_, std::string());
  forget_kept();
  Fd fd(::open(kept_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  kept_there_ = true;
  // Keeping is a saving for later, never a reason to fail now.
  if (!fd || !write_all(fd.get(), bytes)) {
    forget_kept();
    return;
  }
  kept_fd_ = std::move(fd);
}

void Download::forget_kept() {
  kept_fd_ = Fd();
  held_.clear();
  holding_ = false;
  if (kept_path_.empty() || !kept_there_) return;
  kept_there_ = false;
  // A folder at the name goes only when empty: what someone put in it is not ours to delete,
  // and the download then goes on without keeping anything.
  if (::unlink(kept_path_.c_str()) != 0 && errno != ENOENT) ::rmdir(kept_path_.c_str());
}

Ended Download::lost(Error error, bool disk, bool broken) {
  part_.discard();
  if (disk) spill_kept();
  else forget_kept();
  return {.result = fail(named(std::move(error))), .local = disk, .broken = broken};
}

Ended Download::again(Error error) {
  part_.discard();
  forget_kept();
  restarted_ = true;
  return {.result = fail(std::move(error)), .again = true};
}

Ended Download::install(bool resumed) {
  if (auto good = part_.check(unpacker_); !good) {
    FileTry t{
        .ok = true, .resumed = resumed, .restarted = restarted_, .decoded_whole = true, .digest_wrong = true};
    return carry_out(file_verdict(t), std::move(good), std::chrono::seconds(0), resumed);
  }
  // From here on the kept bytes are the verified whole: a failure keeps them, and the next
  // run stages from them without asking the server.
  if (auto staged = part_.stage(); !staged) return lost(std::move(staged.error()), true);
  forget_kept();
  return {.result = {}};
}

}  // namespace update
