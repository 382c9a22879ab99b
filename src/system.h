// The machine the launcher runs on, as the log's first lines and the User-Agent name it. One
// platform file answers (system_linux.cpp, system_mac.cpp); CMake picks it.
#pragma once

#include <string>

struct SystemInfo {
  std::string name;          // "macOS", "Linux"
  std::string version;       // the product version on macOS ("14.2"), the kernel release on Linux
  std::string architecture;  // what this process runs as: "arm64", "x86_64"
};

// The running system. A value the system does not give is "unknown"; this never fails.
SystemInfo system_info();
