#include <sys/sysctl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <string>

#include "system.h"

namespace {

// A string that sysctl names, or empty when the system does not know it.
std::string sysctl_string(const char* name) {
  size_t size = 0;
  if (::sysctlbyname(name, nullptr, &size, nullptr, 0) != 0 || size == 0) return {};
  std::string value(size, '\0');
  if (::sysctlbyname(name, value.data(), &size, nullptr, 0) != 0) return {};
  value.resize(std::min(size, value.size()));
  while (!value.empty() && value.back() == '\0') value.pop_back();
  return value;
}

}  // namespace

SystemInfo system_info() {
  SystemInfo info{"macOS", "unknown", "unknown"};
  if (auto version = sysctl_string("kern.osproductversion"); !version.empty()) info.version = version;
  // The process's own architecture: an Intel build under Rosetta says x86_64, which is the
  // build a player runs.
  utsname names{};
  if (::uname(&names) == 0 && *names.machine) info.architecture = names.machine;
  return info;
}
