// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// Whether the player locked a file or folder: Finder's "Locked" on a Mac (the user or system
// immutable flag), the immutable or append-only attribute on Linux (`chattr +i`). Such a file
// cannot be renamed or replaced, nor can anything inside such a folder, so the switch looks for
// the lock before it moves anything. Anything that cannot be looked at counts as not locked: the
// switch then meets its failure, and undoes what it did.
#pragma once

#include <filesystem>

namespace update {

bool locked(const std::filesystem::path& path);

}  // namespace update
