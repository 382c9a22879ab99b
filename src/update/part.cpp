#include "update/part.h"

#include <sys/stat.h>
#include <unistd.h>

#include "text.h"
#include "update/unpack.h"

namespace update {

namespace fs = std::filesystem;

PartFile::PartFile(fs::path destination, fs::path dir)
    : destination_(std::move(destination)), dir_(std::move(dir)) {}

PartFile::~PartFile() { remove_folders(); }

Result<> PartFile::make_folders() {
  fs::path folder = dir_;
  for (const fs::path& component : destination_.parent_path().lexically_relative(dir_)) {
    if (component == ".") continue;
    folder /= component;
    if (::mkdir(folder.c_str(), 0777) == 0) {
      made_.push_back(folder);
      continue;
    }
    int error = errno;
    if (error == EEXIST) {
      // A folder, or a link to one (a folder the player moved to another volume), is taken as
      // it stands.
      struct stat st {};
      if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      error = ENOTDIR;
    }
    return fail(Error::os(error).context(path_text(folder)));
  }
  return {};
}

void PartFile::remove_folders() {
  while (!made_.empty() && ::rmdir(made_.back().c_str()) == 0) made_.pop_back();
}

Result<> PartFile::open() {
  discard();
  if (auto made = make_folders(); !made) {
    remove_folders();
    return made;
  }
  fs::path folder = destination_.parent_path();
  auto created = create_temporary(folder, destination_.filename().native());
  if (!created) {
    remove_folders();
    return fail(std::move(created.error()).context(path_text(folder)));
  }
  file_ = std::move(*created);
  digest_.reset();
  disk_fault_ = false;
  return {};
}

Result<> PartFile::empty() {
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

Result<> PartFile::check(const Unpacker& unpacker, const std::string& name, const std::string& sha256) {
  if (auto whole = unpacker.finish(); !whole) return fail(std::move(whole.error()).context(name));
  if (digest_.hex() != sha256) return fail(Error("the file came damaged").context(name));
  return {};
}

Result<> PartFile::install() {
  Result<> done = file_.fd.close();
  if (done) done = executable(file_.path);
  if (done) done = file_.rename_over(destination_);
  if (!done) {
    discard();
    return fail(std::move(done.error()).context(path_text(destination_)));
  }
  // The folders hold the file now.
  made_.clear();
  return {};
}

void PartFile::discard() {
  file_.discard();
  remove_folders();
}

}  // namespace update
