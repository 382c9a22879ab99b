// IOKit's power assertion against idle system sleep, named for the player where macOS shows it
// (`pmset -g assertions`, Activity Monitor).
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <string>

#include "log.h"
#include "shell/stay_awake.h"

namespace shell {

StayAwake::StayAwake() {
  IOPMAssertionID id = 0;
  IOReturn taken = IOPMAssertionCreateWithName(kIOPMAssertPreventUserIdleSystemSleep, kIOPMAssertionLevelOn,
                                               CFSTR("Velmor Drovask downloads the game's files"), &id);
  if (taken != kIOReturnSuccess) {
    log_failure("the Mac may sleep during the download",
                Error("IOPMAssertionCreateWithName returned " + std::to_string(taken)));
    return;
  }
  assertion_ = id;
  held_ = true;
}

StayAwake::~StayAwake() {
  if (held_) IOPMAssertionRelease(assertion_);
}

}  // namespace shell
