// The earlier contents of a release folder, which later releases make patches from: every
// content whose whole object the folder holds ("objects/<digest>.zst"), and a folder of the
// earlier layout taken over into objects.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "files.h"
#include "update/manifest.h"

namespace publish {

// The content that the zstd file `zst` (shown as `shown` in errors) decodes to, in a file that has
// no name beside it, mapped. Fails when it does not decode to content of digest `digest`.
Result<MappedFile> decoded_content(const std::filesystem::path& zst, const std::string& shown,
                                   std::string_view digest);

// The content of digest `digest`, decoded from its object in the release folder `to` into a
// file that has no name and mapped: the prefix of a patch. Fails when the object does not decode
// to that digest.
Result<MappedFile> earlier_content(const std::filesystem::path& to, std::string_view digest);

// Whether the release folder `to` holds the whole object of the content of digest `digest`.
bool holds_object(const std::filesystem::path& to, std::string_view digest);

// The earlier contents a changed file `name` gets patches from, most recent first: the content
// the release `previous` had, then those its patches start from (the contents of the releases
// before it), without the new content `now` and without repeats, at most `most` of them.
std::vector<std::string> earlier_contents(const update::Manifest& previous, const std::string& name,
                                          const std::string& now, unsigned most);

// Takes the release `previous` of the earlier layout in `to` over into objects, by hard links
// (copies where none can be made): each of its files ("files/<path>.zst") as the object of its
// content, each of its patches as the object of the patch between its two contents, and every
// earlier content of "history/". What is missing is skipped, and an object that stands already
// is kept. The earlier files stay where they are, for launchers that still hold that release.
Result<> adopt_earlier_layout(const std::filesystem::path& to, const update::Manifest& previous);

}  // namespace publish
