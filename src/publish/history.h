// The history of a release folder: the earlier contents of its files, kept as
// "history/<digest>.zst" so that later releases can still make patches from them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "files.h"
#include "manifest.h"

namespace publish {

// Keeps the zstd file `zst`, which decodes to content of digest `digest`, in the history of the
// release folder `to`: by a hard link where the file system allows one, else by a copy. Kept
// already is kept.
Result<> keep_in_history(const std::filesystem::path& to, const std::filesystem::path& zst,
                         std::string_view digest);

// The content of digest `digest` from the history, decoded into a file that has no name and
// mapped: the prefix of a patch. Fails when the history does not decode to that digest.
Result<MappedFile> earlier_content(const std::filesystem::path& to, std::string_view digest);

// Whether the history holds the content of digest `digest`.
bool in_history(const std::filesystem::path& to, std::string_view digest);

// The earlier contents a changed file `name` gets patches from, most recent first: the content
// the release `previous` had, then those its patches start from (the contents of the releases
// before it), without the new content `now` and without repeats, at most `most` of them.
std::vector<std::string> earlier_contents(const Manifest& previous, const std::string& name,
                                          const std::string& now, unsigned most);

}  // namespace publish
