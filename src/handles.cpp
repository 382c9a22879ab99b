/*
 * Closes owned descriptors, reporting errors only from `close()`.
 */
#include "handles.h"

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
  // Released first, so even after a failure the destructor closes nothing.
  int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return fail_os(errno);
  return {};
}
