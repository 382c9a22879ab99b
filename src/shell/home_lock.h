// One launcher at a time in a launcher home: the lock that the first one holds for as long as
// it runs. Taken on the UI thread.
#pragma once

#include "handles.h"

namespace shell {

// An exclusive `flock` on the launcher home's lock file (kLockFile), held while `fd` stays open
// and never handed to a started program. The system lets it go with the process, however that
// ends.
struct HomeLock {
  enum class State {
    Held,         // this launcher holds it
    Busy,         // another launcher holds it
    Unavailable,  // no lock can be had here; the launcher runs without one
  };
  State state = State::Unavailable;
  Fd fd;
};

// Creates the launcher home when it is missing and takes its lock without waiting. Anything but
// a regular file at the lock path (a folder, a link, a FIFO) is removed and a lock file made in
// its place; a link is never followed. When the lock file cannot be opened or locked at all (no
// home folder, a home that cannot be created or written, a file system without locks), the
// state is Unavailable: such a home mostly cannot be written by a second launcher either, and
// refusing to start on a guess would shut the player out for good.
HomeLock lock_home();

}  // namespace shell
