// Checking a published release folder as a launcher would read it, and more.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "manifest.h"

namespace publish {

// Every problem of a published release: signature, missing files, files that do not decode to
// their digest (or that a launcher would refuse to decode), patches that are missing, of another
// digest or size than listed, or that do not decode from their earlier content (where the
// history holds it) to their file's digest. Empty when the release is whole.
std::vector<std::string> verify(const PublicKey& key, const std::filesystem::path& dir);

}  // namespace publish
