// Applying a patch: the earlier file of the game directory is the prefix against which the patch
// decodes into the part file, which then installs as a whole download does.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"
#include "manifest.h"

// Decodes the patch in the open file `patch` (read from its first byte) against the file
// `dir`/`name` as it stands, into that file's part file at the top level of `dir`; checks
// `entry`'s size bound and digest and installs it over the earlier file with the mode 0755, in
// one rename. The earlier file is mapped, never read into memory; the decoder's window may reach
// as far as its size needs. Fails with the operating system's error, or with `name` as context
// over the decoder's message, or with "<name>: the file came damaged"; the earlier file is then
// as it was and no part file is left.
Result<> apply_patch(int patch, const Entry& entry, std::string_view name, const std::filesystem::path& dir);
