// The launcher's version, set once in the project's CMakeLists.txt.
#pragma once

#include <string_view>

// "1.5.0": major, minor, patch.
std::string_view launcher_version();
