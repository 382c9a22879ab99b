/*
 * Fetches a patch to a scratch file, then decodes it against the file on disk into a staged
 * replacement. Each try runs begin, body for each piece, then end, which hands the scratch file to
 * apply_patch only once its digest matches. The part file has a digest check of its own, against
 * the entry rather than the patch.
 */
#include "update/patch.h"

#include "update/download.h"
#include "update/part.h"
#include "update/release_layout.h"
#include "update/unpack.h"

namespace update {

namespace fs = std::filesystem;

Result<> apply_patch(int patch, const Entry& entry, std::string_view name, const fs::path& dir) {
  fs::path destination = dir / name;
  std::string label(name);
  auto earlier = MappedFile::map(destination);
  if (!earlier) return fail(std::move(earlier.error()).context(label));
  PartFile part(dir, label, entry.sha256);
  if (auto opened = part.open(); !opened) return opened;
  Unpacker unpacker(entry.size, earlier->bytes());
  // Gathers the exits of decoding, checking and staging, so that one discard below serves them
  // all.
  Result<> done = [&]() -> Result<> {
    auto read = unpack_file(patch, 0, unpacker, [&](std::string_view out) { return part.write(out); });
    if (!read) return fail(decoding_error(label, std::move(read.error())));
    if (auto good = part.check(unpacker); !good) return good;
    return part.stage();
  }();
  if (!done) part.discard();
  return done;
}

PatchDownload::PatchDownload(std::string name, const Entry& entry, const Patch& patch, fs::path dir,
                             fs::path scratch_dir, fs::path kept_dir, bool falls_back)
    : name_(std::move(name)),
      path_(patch_request(name_, entry, patch)),
      entry_(entry),
      patch_(patch),
      dir_(std::move(dir)),
      scratch_dir_(std::move(scratch_dir)),
      kept_dir_(std::move(kept_dir)),
      falls_back_(falls_back) {}

std::variant<Request, Ended> PatchDownload::begin() {
  // On disk rather than in memory, and with no name for a killed run to leave behind. One for
  // each try: a patch that failed gives way to its whole file and holds nothing open meanwhile.
  auto file = create_unnamed(scratch_dir_ / "patch");
  if (!file) return Ended{.result = fail(std::move(file.error()).context(path_)), .local = true};
  scratch_ = std::move(*file);
  digest_.reset();
  received_ = 0;
  return Request{.path = path_, .limit = patch_.size};
}

Result<> PatchDownload::body(const Reply&, std::string_view piece) {
  // received_ never passes patch_.size, so the subtraction cannot wrap: with a size of 100 and 90
  // received, 10 more bytes pass and 11 are refused.
  if (piece.size() > patch_.size - received_) return fail(too_long(path_, patch_.size));
  if (auto written = write_all(scratch_->writer.get(), piece); !written)
    return fail(std::move(written.error()).context(path_));
  digest_.update(piece);
  received_ += piece.size();
  // Not set back by begin, unlike received_: a try cut off at 40 bytes and then a whole one of 100
  // make 140 here.
  wire_ += piece.size();
  return {};
}

Ended PatchDownload::end(Exchange e) {
  std::optional<UnnamedFile> scratch = std::move(scratch_);
  // An optional that was moved from still holds a value, so the member is emptied by hand; the
  // local one closes the file on every return.
  scratch_.reset();
  if (!e.result)
    return {.result = std::move(e.result), .transient = e.transient(), .retry_after = e.retry_after};
  // Also catches a patch that ended early, since body checks only the upper bound.
  if (digest_.hex() != patch_.sha256) return {.result = fail(Error("the patch came damaged").context(path_))};
  auto applied = apply_patch(scratch->reader.get(), entry_, name_, dir_);
  if (applied) decoded_ = entry_.size;
  return {.result = std::move(applied)};
}

std::unique_ptr<Task> PatchDownload::fallback() {
  if (!falls_back_) return nullptr;
  return std::make_unique<Download>(name_, entry_, dir_, kept_dir_);
}

}  // namespace update
