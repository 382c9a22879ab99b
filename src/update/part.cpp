/*
 * Content goes to a temporary file and into the digest piece by piece, so checking it needs no
 * second read. The order is open, write for each piece, check, then stage; empty starts the
 * content over in the same file. A failed check leaves the file in place until discard or the next
 * open.
 */
#include "update/part.h"

#include <unistd.h>

#include "text.h"
#include "update/stage.h"
#include "update/unpack.h"

namespace update {

namespace fs = std::filesystem;

PartFile::PartFile(fs::path dir, std::string name, std::string sha256, FolderLooks* looks)
    : dir_(std::move(dir)), name_(std::move(name)), sha256_(std::move(sha256)), looks_(looks) {}

Result<> PartFile::open() {
  discard();
  // Kept for stage, which must build its path from the same depth as this folder.
  depth_ = stage_depth(dir_, name_, looks_);
  fs::path folder = staged_path(dir_, name_, sha256_, depth_).parent_path();
  auto created = create_temporary(folder, fs::path(name_).filename().native());
  if (!created) return fail(std::move(created.error()).context(path_text(folder)));
  file_ = std::move(*created);
  digest_.reset();
  disk_fault_ = false;
  return {};
}

Result<> PartFile::empty() {
  // Truncating does not move the offset: without the seek, the next write would leave zeros before
  // it.
  if (::ftruncate(file_.fd.get(), 0) != 0 || ::lseek(file_.fd.get(), 0, SEEK_SET) != 0) {
    disk_fault_ = true;
    return fail_os(errno);
  }
  digest_.reset();
  return {};
}

Result<> PartFile::write(std::string_view piece) {
  if (auto written = write_all(file_.fd.get(), piece); !written) {
    disk_fault_ = true;
    return written;
  }
  digest_.update(piece);
  return {};
}

Result<> PartFile::check(const Unpacker& unpacker) {
  if (auto whole = unpacker.finish(); !whole) return fail(std::move(whole.error()).context(name_));
  if (digest_.hex() != sha256_) return fail(Error("the file came damaged").context(name_));
  return {};
}

Result<> PartFile::stage() {
  fs::path staged = staged_path(dir_, name_, sha256_, depth_);
  // Closing comes first, so that a write error reported only then stops the rename.
  Result<> done = file_.fd.close();
  if (done) done = executable(file_.path);
  if (done) done = file_.rename_over(staged);
  if (!done) {
    discard();
    return fail(std::move(done.error()).context(path_text(staged)));
  }
  return {};
}

void PartFile::discard() { file_.discard(); }

}  // namespace update
