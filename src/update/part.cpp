#include "part.h"

#include <fcntl.h>
#include <unistd.h>

#include "local.h"
#include "unpack.h"

namespace fs = std::filesystem;

PartFile::PartFile(fs::path destination)
    : destination_(std::move(destination)), path_(destination_.native() + kPartSuffix) {}

Result<> PartFile::open() {
  fd_ = Fd();
  ::unlink(path_.c_str());
  fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_) return fail_os(errno);
  digest_.reset();
  disk_fault_ = false;
  return {};
}

Result<> PartFile::empty() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    disk_fault_ = true;
    return fail_os(errno);
  }
  digest_.reset();
  return {};
}

Result<> PartFile::write(std::string_view piece) {
  if (auto written = write_all(fd_.get(), piece); !written) {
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
  if (auto closed = fd_.close(); !closed) return closed;
  if (auto made = executable(path_); !made) return made;
  if (::rename(path_.c_str(), destination_.c_str()) != 0) return fail_os(errno);
  return {};
}

void PartFile::discard() {
  fd_ = Fd();
  ::unlink(path_.c_str());
}
