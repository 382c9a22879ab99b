/*
 * Asks uname once; a failed call or an empty field leaves "unknown" in place.
 */
#include <sys/utsname.h>

#include "system.h"

SystemInfo system_info() {
  SystemInfo info{"Linux", "unknown", "unknown"};
  utsname names{};
  if (::uname(&names) != 0) return info;
  if (*names.release) info.version = names.release;
  if (*names.machine) info.architecture = names.machine;
  return info;
}
