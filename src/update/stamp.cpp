/*
 * Flattens a file's status into plain integers, with times in the same nanoseconds as the clock
 * reading.
 */
#include "update/stamp.h"

#include <chrono>

namespace update {

namespace {
std::int64_t nanoseconds(const struct timespec& t) {
  // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
  // 2'000'000'005.
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}
}  // namespace

Stamp stamp_of(const struct stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size), nanoseconds(modified_at(st)),
               nanoseconds(changed_at(st))};
}

std::int64_t clock_ns() {
  // The system clock's tick differs between standard libraries, hence the cast.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace update
