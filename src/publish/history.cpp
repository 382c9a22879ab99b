/*
 * Opens the whole objects of a release folder as mapped content, picks the contents that patches
 * start from, and links the files of an earlier layout in as objects. Objects are found by digest,
 * so decoded bytes are hashed and compared with that digest before a caller gets the mapping. The
 * take-over goes through adopt, which leaves standing objects alone, so a run that stopped halfway
 * can be repeated.
 */
#include "publish/history.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "publish/compress.h"
#include "update/digest.h"
#include "update/release_layout.h"

namespace fs = std::filesystem;

namespace publish {

using update::patch_object_path;
using update::patch_path;

using update::file_path;
using update::kHistoryDir;
using update::kObjectsDir;
using update::kZstExtension;
using update::Manifest;
using update::object_path;
using update::parse_digest;
using update::Patch;

namespace {

// Gives the object `object` the bytes of `existing` by a hard link, or by a copy where none can be
// made; an object that stands already is kept as it is.
Result<> adopt(const fs::path& existing, const fs::path& object) {
  std::error_code ec;
  if (!fs::exists(existing, ec) || fs::exists(object, ec)) return {};
  fs::create_directories(object.parent_path(), ec);
  if (ec) return fail(Error::os(ec).context(object.parent_path().string()));
  // EEXIST means the object appeared after the check above, which is as good as making it. Other
  // failures, such as a file system without hard links, go on to the copy.
  if (::link(existing.c_str(), object.c_str()) == 0 || errno == EEXIST) return {};
  auto temp = create_beside(object, 0644);
  if (!temp) return fail(std::move(temp.error()).context(object.string()));
  if (auto copied = copy_into(existing, *temp); !copied)
    return fail(std::move(copied.error()).context(existing.string()));
  // The object gets its name only after the whole copy is written, so a copy that fails midway
  // never stands under a digest.
  if (auto named = temp->name_unless_taken(object); !named)
    return fail(std::move(named.error()).context(object.string()));
  return {};
}

}  // namespace

Result<MappedFile> decoded_content(const fs::path& zst, const std::string& shown, std::string_view digest) {
  auto file = create_unnamed(zst.parent_path() / "content");
  if (!file) return fail(std::move(file.error()).context(zst.parent_path().string()));
  auto decoded = decoded_digest(zst, std::numeric_limits<std::uint64_t>::max(), {},
                                [&](std::string_view piece) { return write_all(file->writer.get(), piece); });
  if (!decoded) return fail(std::move(decoded.error()).context(shown));
  if (decoded->first != digest)
    return fail(Error("decodes to other content than its name says").context(shown));
  // The mapping outlives the file handles, which are no longer needed after the return.
  auto mapped = MappedFile::map(file->reader.get());
  if (!mapped) return fail(std::move(mapped.error()).context(shown));
  return mapped;
}

Result<MappedFile> earlier_content(const fs::path& to, std::string_view digest) {
  std::string shown = object_path(kObjectsDir, digest);
  return decoded_content(to / shown, shown, digest);
}

bool holds_object(const fs::path& to, std::string_view digest) {
  std::error_code ec;
  return fs::exists(to / object_path(kObjectsDir, digest), ec);
}

std::vector<std::string> earlier_contents(const Manifest& previous, const std::string& name,
                                          const std::string& now, unsigned most) {
  std::vector<std::string> chain;
  auto add = [&](const std::string& digest) {
    // With `most` 3, a previous content B and patches from A and Z, a new content C gives B, A, Z;
    // going back to A gives B, Z.
    if (chain.size() < most && digest != now && std::find(chain.begin(), chain.end(), digest) == chain.end())
      chain.push_back(digest);
  };
  // `at` throws for a name the previous release does not list, so callers must ask only about
  // files it had.
  add(previous.files.at(name).sha256);
  if (auto listed = previous.patches.find(name); listed != previous.patches.end())
    for (const Patch& p : listed->second) add(p.from);
  return chain;
}

Result<> adopt_earlier_layout(const fs::path& to, const Manifest& previous) {
  // Only names that are digests become objects: anything else could name a path outside.
  for (const auto& [name, entry] : previous.files) {
    if (!parse_digest(entry.sha256)) continue;
    if (auto a = adopt(to / file_path(name), to / object_path(kObjectsDir, entry.sha256)); !a) return a;
    auto listed = previous.patches.find(name);
    if (listed == previous.patches.end()) continue;
    for (const Patch& p : listed->second)
      if (parse_digest(p.from))
        if (auto a = adopt(to / patch_path(name, p.from),
                           to / patch_object_path(kObjectsDir, p.from, entry.sha256));
            !a)
          return a;
  }
  std::error_code ec;
  // A missing history folder sets `ec`, which ends the loop before its first turn.
  for (fs::directory_iterator it(to / kHistoryDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (!file.ends_with(kZstExtension)) continue;
    std::string digest = file.substr(0, file.size() - kZstExtension.size());
    if (!parse_digest(digest)) continue;
    if (auto a = adopt(it->path(), to / object_path(kObjectsDir, digest)); !a) return a;
  }
  return {};
}

}  // namespace publish
