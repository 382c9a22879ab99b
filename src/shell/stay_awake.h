// Keeps the machine from falling asleep while the player leaves it alone to download: a Mac
// left idle sleeps after a few minutes and the download stalls until it wakes. While a
// StayAwake lives, macOS holds a power assertion against idle sleep (as it shows in Activity
// Monitor's "Preventing Sleep"); it is let go when the holder ends, however the download ends,
// and macOS drops it by itself when the process dies. The display may still dim and sleep, and
// closing the lid still sleeps. Elsewhere it does nothing.
//
// Used on the job's thread. Failing to take the assertion is not an error: the download runs
// all the same, and the log says so.
#pragma once

#include <cstdint>

namespace shell {

class StayAwake {
 public:
  StayAwake();
  ~StayAwake();
  StayAwake(const StayAwake&) = delete;
  StayAwake& operator=(const StayAwake&) = delete;

 private:
  std::uint32_t assertion_ = 0;
  bool held_ = false;
};

}  // namespace shell
