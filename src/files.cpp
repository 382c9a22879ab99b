#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<> copy_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail_os(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_os(errno);
  if (S_ISDIR(st.st_mode)) return fail_os(EISDIR);
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return fail_os(errno);
  bool copied = false;
#ifdef __linux__
  // The kernel copies without a round trip through user space, or shares the blocks.
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) break;
      return fail_os(errno);
    }
    if (n == 0) {
      copied = true;
      break;
    }
  }
#endif
  if (!copied) {
    std::string buffer(1 << 20, '\0');
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_os(errno);
      }
      if (n == 0) break;
      if (auto w = write_all(out.get(), {buffer.data(), static_cast<size_t>(n)}); !w) return w;
    }
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail_os(errno);
  return out.close();
}
