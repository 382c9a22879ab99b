// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The public root certificates built into the launcher (PEM), taken from the build machine's
// bundle when the program was built. They decide on every platform; a Mac's own trust settings
// are asked only about a chain whose issuer they do not know (update/system_trust.h).
#pragma once

#include <string_view>

namespace update {

std::string_view builtin_roots();

}  // namespace update
