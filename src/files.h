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

// Copies `source` to `target` (created or emptied) with the source's permission bits. Fails
// with the operating system's own error, "No space left on device" included.
Result<> copy_file(const std::filesystem::path& source, const std::filesystem::path& target);
