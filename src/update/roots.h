// The public root certificates built into the launcher (PEM), taken from the build machine's
// bundle when the program was built. The operating system's trust settings are never used.
#pragma once

#include <string_view>

namespace update {

std::string_view builtin_roots();

}  // namespace update
