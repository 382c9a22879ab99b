#include "files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "temporary.h"

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> too_large(size_t limit) {
  return fail("larger than " + std::to_string(limit) + " bytes");
}

// Reads `fd` to its end. Fails as soon as the content would pass `limit` bytes, so no more than
// `limit` bytes are ever held.
Result<std::string> read_to_end(int fd, size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(std::min(limit, static_cast<size_t>(st.st_size)));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) return out;
    if (static_cast<size_t>(n) > limit - out.size()) return too_large(limit);
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_os(errno);
  return read_to_end(fd.get(), SIZE_MAX);
}

Result<std::string> read_regular_file(const fs::path& path, size_t limit, Links links) {
  // Non-blocking: a FIFO must not hold the caller in `open` until someone writes to it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::Refuse ? O_NOFOLLOW : 0)));
  if (!fd) return fail_os(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_os(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(limit);
  return read_to_end(fd.get(), limit);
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

Result<> executable(const fs::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return fail_os(errno);
  return {};
}

void TempFile::discard() {
  fd = Fd();
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
  claim = Fd();
}

Result<> TempFile::rename_over(const fs::path& target) {
  if (::rename(path.c_str(), target.c_str()) == 0) {
    claim = Fd();
    return {};
  }
  int error = errno;
  discard();
  return fail_os(error);
}

Result<bool> TempFile::name_unless_taken(const fs::path& target) {
  // A second link is the one portable way to take a name only where none stands.
  if (::link(path.c_str(), target.c_str()) == 0) {
    ::unlink(path.c_str());
    path.clear();
    claim = Fd();
    return true;
  }
  int error = errno;
  discard();
  if (error == EEXIST) return false;
  return fail_os(error);
}

namespace {

// Calls `make` with fresh temporary names in `dir` for the file named `file_name` until one is
// not taken; `make` returns false with errno set when it fails. Gives the name that `make` took.
template <class Make>
Result<fs::path> on_fresh_name(const fs::path& dir, std::string_view file_name, Make make) {
  for (int attempt = 0;; ++attempt) {
    fs::path name = dir / temporary_name(file_name);
    if (make(name.c_str())) return name;
    if (errno != EEXIST || attempt == 100) return fail_os(errno);
  }
}

}  // namespace

Result<TempFile> create_temporary(const fs::path& dir, std::string_view file_name, unsigned mode) {
  Fd fd;
  auto name = on_fresh_name(dir, file_name, [&](const char* name) {
    // O_EXCL: a name that exists already, a planted link included, is never opened.
    fd = Fd(::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (fd && !claim_temporary(fd.get())) {
      // Taken by another run's sweep as it was made: as good as a name that was taken.
      fd = Fd();
      errno = EEXIST;
    }
    return static_cast<bool>(fd);
  });
  if (!name) return fail(std::move(name.error()));
  Fd claim(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  return TempFile{std::move(fd), std::move(*name), std::move(claim)};
}

Result<TempFile> create_beside(const fs::path& target, unsigned mode) {
  return create_temporary(target.parent_path(), target.filename().native(), mode);
}

Result<UnnamedFile> create_unnamed(const fs::path& target) {
  auto file = create_beside(target, 0600);
  if (!file) return fail(std::move(file.error()));
  Fd reader(::open(file->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int opened = errno;
  ::unlink(file->path.c_str());
  if (!reader) return fail_os(opened);
  return UnnamedFile{std::move(file->fd), std::move(reader)};
}

Result<> replace_file(const fs::path& path, std::string_view bytes) { return replace_file(path, {bytes}); }

Result<> replace_file(const fs::path& path, std::initializer_list<std::string_view> pieces) {
  return replace_file(path, [&](const AppendBytes& append) -> Result<> {
    for (std::string_view piece : pieces)
      if (auto appended = append(piece); !appended) return appended;
    return {};
  });
}

Result<> replace_file(const fs::path& path, const std::function<Result<>(const AppendBytes&)>& fill) {
  auto temp = create_beside(path);
  if (!temp) return fail(std::move(temp.error()));
  Result<> done = fill([&](std::string_view piece) { return write_all(temp->fd.get(), piece); });
  // Flushed before the rename, so that a crash cannot leave the new name with empty content.
  if (done && ::fsync(temp->fd.get()) != 0) done = fail_os(errno);
  if (done) done = temp->fd.close();
  if (!done) {
    temp->discard();
    return done;
  }
  return temp->rename_over(path);
}

namespace {

// `size` is the source's size when the copy began; it only sizes the buffer.
Result<> copy_contents(int in, int out, off_t size) {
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
  // A buffer no larger than the file: most files of a San Andreas folder are small.
  std::string buffer(static_cast<size_t>(std::clamp<off_t>(size, 4096, 1 << 20)), '\0');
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

Result<> copy_into(const fs::path& source, TempFile& into) {
  // Non-blocking: a FIFO must not hold the copy in `open` for ever.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  Result<> done;
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) done = fail_os(errno);
  else if (S_ISDIR(st.st_mode)) done = fail_os(EISDIR);
  else if (!S_ISREG(st.st_mode)) done = fail("not a regular file");
  if (done) done = copy_contents(in.get(), into.fd.get(), st.st_size);
  if (done && ::fchmod(into.fd.get(), st.st_mode & 07777) != 0) done = fail_os(errno);
  if (done) done = into.fd.close();
  if (!done) into.discard();
  return done;
}

Result<> copy_file(const fs::path& source, const fs::path& target) {
  auto temp = create_beside(target, 0600);
  if (!temp) return fail(std::move(temp.error()));
  if (auto copied = copy_into(source, *temp); !copied) return copied;
  return temp->rename_over(target);
}

Result<> link_over(const fs::path& existing, const fs::path& target) {
  auto name = on_fresh_name(target.parent_path(), target.filename().native(), [&](const char* name) {
    return ::linkat(AT_FDCWD, existing.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0;
  });
  if (!name) return fail(std::move(name.error()));
  int error = ::rename(name->c_str(), target.c_str()) == 0 ? 0 : errno;
  // Renaming one hard link over another of the same file succeeds and does nothing: the fresh
  // name would stay. It is ours alone, so it goes in every case.
  ::unlink(name->c_str());
  if (error != 0) return fail_os(error);
  return {};
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(data_, size_);
}

Result<MappedFile> MappedFile::map(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_os(errno);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  MappedFile mapped;
  // An empty file has nothing to map (and mmap refuses a length of 0).
  if (st.st_size == 0) return mapped;
  void* data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return fail_os(errno);
  mapped.data_ = data;
  mapped.size_ = static_cast<size_t>(st.st_size);
  return mapped;
}

Result<MappedFile> MappedFile::map(const fs::path& path) {
  // Non-blocking: a FIFO must not hold the caller in `open`.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_os(errno);
  return map(fd.get());
}
