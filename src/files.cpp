#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace fs = std::filesystem;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> Fd::close() {
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail_os(errno);
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_os(errno);
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<> write_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return fail_os(errno);
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  return fd.close();
}

void TempFile::discard() {
  fd = Fd();
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

Result<TempFile> create_beside(const fs::path& target, unsigned mode) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
  std::string prefix = (target.parent_path() / ("." + target.filename().native() + ".")).native();
  for (int attempt = 0;; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 8; ++i) name += kLetters[pick(random)];
    // O_EXCL: a name that exists already, a planted link included, is never opened.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0) return TempFile{Fd(fd), fs::path(std::move(name))};
    if (errno != EEXIST || attempt == 100) return fail_os(errno);
  }
}

Result<> replace_file(const fs::path& path, std::string_view bytes) {
  auto temp = create_beside(path);
  if (!temp) return fail(std::move(temp.error()));
  Result<> done = write_all(temp->fd.get(), bytes);
  // Flushed before the rename, so that a crash cannot leave the new name with empty content.
  if (done && ::fsync(temp->fd.get()) != 0) done = fail_os(errno);
  if (done) done = temp->fd.close();
  if (done && ::rename(temp->path.c_str(), path.c_str()) != 0) done = fail_os(errno);
  if (!done) temp->discard();
  return done;
}

namespace {

Result<> copy_contents(int in, int out) {
#ifdef __linux__
  // The kernel copies without a round trip through user space, or shares the blocks.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
      return fail_os(errno);
    }
    if (n == 0) return {};
  }
#endif
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) return {};
    if (auto w = write_all(out, {buffer.data(), static_cast<size_t>(n)}); !w) return w;
  }
}

}  // namespace

Result<> copy_file(const fs::path& source, const fs::path& target) {
  // Non-blocking: a FIFO must not hold the copy in `open` for ever.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return fail_os(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_os(errno);
  if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  auto temp = create_beside(target, 0600);
  if (!temp) return fail(std::move(temp.error()));
  Result<> done = copy_contents(in.get(), temp->fd.get());
  if (done && ::fchmod(temp->fd.get(), st.st_mode & 07777) != 0) done = fail_os(errno);
  if (done) done = temp->fd.close();
  if (done && ::rename(temp->path.c_str(), target.c_str()) != 0) done = fail_os(errno);
  if (!done) temp->discard();
  return done;
}
