#include "part.h"

#include <unistd.h>

#include "text.h"
#include "unpack.h"

namespace fs = std::filesystem;

PartFile::PartFile(fs::path destination, fs::path dir)
    : destination_(std::move(destination)), dir_(std::move(dir)) {}

Result<> PartFile::open() {
  discard();
  auto made = create_temporary(dir_, destination_.filename().native());
  if (!made) return fail(std::move(made.error()).context(path_text(dir_)));
  file_ = std::move(*made);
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
  if (digest_.hex() != sha256) return fail(name + ": the file came damaged");
  return {};
}

Result<> PartFile::install() {
  Result<> done = file_.fd.close();
  if (done) done = executable(file_.path);
  if (fs::path folder = destination_.parent_path(); done && !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) done = fail_os(ec);
  }
  if (done) done = file_.rename_over(destination_);
  if (!done) {
    discard();
    return fail(std::move(done.error()).context(path_text(destination_)));
  }
  return {};
}

void PartFile::discard() { file_.discard(); }
