// One publisher at a time in a release folder: the lock that `publish` and `rollback` hold from
// before they read the release there until the last file they write or prune, so that two runs
// never take the same serial, write one manifest over the other's or prune what the other's
// release names. Taken on the thread that publishes; a second run is refused at once, naming the
// run that holds the lock by its process id.
#pragma once

#include <filesystem>

#include "error.h"
#include "handles.h"

namespace publish {

// An exclusive `flock` on the release folder's lock file (kPublishLockFile), held while the
// object lives; the file holds the holder's process id meanwhile. The system lets the lock go
// with the process however it ends, so a killed run never shuts the next one out.
class ReleaseLock {
 public:
  explicit ReleaseLock(Fd fd) : fd_(std::move(fd)) {}
  ReleaseLock(ReleaseLock&&) noexcept = default;
  ReleaseLock& operator=(ReleaseLock&&) = delete;
  ~ReleaseLock();

 private:
  Fd fd_;
};

// Takes the lock of the existing release folder `to` without waiting. Held by another run, it
// fails with "another drovask-publish (pid N) is writing this release folder: …" (without the
// pid when the holder has not written it yet, after a short wait for it); a lock file that
// cannot be made or locked (a folder that cannot be written, a file system without locks)
// fails too: publishing unlocked is what lost releases.
Result<ReleaseLock> lock_release(const std::filesystem::path& to);

}  // namespace publish
