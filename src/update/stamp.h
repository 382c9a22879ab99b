// A file's stamp: what its status says of its identity and of its last change, and the clock
// that the moment a stamp is taken is read from. The record of verified files trusts a digest
// only while the file's stamp stays the one recorded with it.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace update {

// Times in nanoseconds since the epoch.
struct Stamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of a status that `stat` filled in.
Stamp stamp_of(const struct stat& st);

// The system clock now, in nanoseconds since the epoch: the clock a file's times are set from,
// read as the moment a stamp is taken.
std::int64_t clock_ns();

// The status's modification and status-change times, whose fields are named differently on
// each platform (stamp_linux.cpp, stamp_mac.cpp).
const struct timespec& modified_at(const struct stat& st);
const struct timespec& changed_at(const struct stat& st);

}  // namespace update
