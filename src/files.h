// Whole-file reads and writes with the operating system's error as the only message.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "error.h"

Result<std::string> read_file(const std::filesystem::path& path);
// Creates the file or empties it, then writes all of `bytes`.
Result<> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes all of `bytes` to an open descriptor, resuming after short writes.
Result<> write_all(int fd, std::string_view bytes);

// Closes a descriptor on every way out of a scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports a failure of the close (a delayed write error, for example).
  Result<> close();

 private:
  int fd_;
};

// A file just created beside a target under a name that no other file and no other run has
// (".<target's name>.<random>"), open for writing. Whoever made it renames it over the target or
// removes it; `discard` does the latter.
struct TempFile {
  Fd fd;
  std::filesystem::path path;
  void discard();
};
// `mode` is reduced by the process's file-creation mask, as for any new file.
Result<TempFile> create_beside(const std::filesystem::path& target, unsigned mode = 0666);

// Replaces `path` in one step: the bytes go to a fresh file beside it, which is flushed to the
// disk and renamed over `path`. A failure at any point leaves `path` as it was.
Result<> replace_file(const std::filesystem::path& path, std::string_view bytes);

// Copies `source` over `target` with the source's permission bits, through a fresh file beside
// the target: the name `target` is never written through, so a hard link standing there (to a
// file of someone else's) is replaced, never emptied. Fails with the operating system's own
// error, "No space left on device" included; the target is then unchanged.
Result<> copy_file(const std::filesystem::path& source, const std::filesystem::path& target);
