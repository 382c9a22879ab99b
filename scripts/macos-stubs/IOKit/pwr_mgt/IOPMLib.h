// Stand-in for Apple's IOKit power management, for scripts/macos-check only (see ../../README.md).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the pair of calls that hold and drop a power assertion: creating one writes its ID
// through the last parameter, and releasing takes that ID back, so the caller must keep it while
// the assertion is held.
typedef int kern_return_t;
typedef kern_return_t IOReturn;
typedef UInt32 IOPMAssertionID;
typedef UInt32 IOPMAssertionLevel;

enum { kIOReturnSuccess = 0 };
enum { kIOPMAssertionLevelOff = 0, kIOPMAssertionLevelOn = 255 };
#define kIOPMAssertPreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")

IOReturn IOPMAssertionCreateWithName(CFStringRef AssertionType, IOPMAssertionLevel AssertionLevel,
                                     CFStringRef AssertionName, IOPMAssertionID* AssertionID);
IOReturn IOPMAssertionRelease(IOPMAssertionID AssertionID);

#ifdef __cplusplus
}
#endif
