// Handles of the operating system owned by a scope: a file descriptor and a directory stream,
// each closed on every way out.
#pragma once

#include <dirent.h>

#include <memory>

#include "error.h"

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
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
  int fd_ = -1;
};

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
// A directory stream from `opendir` or `fdopendir`; empty when that failed.
using Dir = std::unique_ptr<DIR, CloseDir>;
