/*
 * Keeps a copy of each release's manifest, named by its serial, and uses those copies to work out
 * which published files may be deleted. The folder of records is the only state:
 * keep_release_record writes to it, recorded_serials lists it from file names alone, and
 * recent_releases parses the newest ones. named_by turns each parsed manifest into a set of paths,
 * and prune deletes the compressed files outside the set it is given. That set has to join the
 * paths of every release meant to survive before prune runs.
 */
#include "publish/releases.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "files.h"
#include "update/release_layout.h"

namespace fs = std::filesystem;

namespace publish {

using update::file_request;
using update::kFilesDir;
using update::kHistoryDir;
using update::kObjectsDir;
using update::kPatchesDir;
using update::kReleasesDir;
using update::kZstExtension;
using update::Manifest;
using update::Patch;
using update::release_record_path;

namespace {

constexpr std::string_view kRecordExtension = ".json";

// The serial a record's file name gives, when it is a record's name.
std::optional<std::uint64_t> record_serial(const std::string& file) {
  if (!file.ends_with(kRecordExtension)) return std::nullopt;
  std::string_view digits(file.data(), file.size() - kRecordExtension.size());
  std::uint64_t serial = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
  // The digits must fill the whole name and carry no leading zero, so a serial has just one file
  // name: "7.json" gives 7 and "0.json" gives 0, while "07.json", "7x.json" and a number too large
  // for 64 bits give nothing.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  return serial;
}

// Removes every regular file below `root` for which `unwanted` (given its path relative to
// `root`) is true, then the folders that this leaves empty. Returns how many files went.
size_t prune_below(const fs::path& root, const std::function<bool(const std::string&)>& unwanted) {
  std::error_code ec;
  // Paths are collected first and removed after the walk, so that deleting does not disturb the
  // iterator.
  std::vector<fs::path> files, folders;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
    else if (it->is_regular_file(ec) && unwanted(fs::relative(it->path(), root).generic_string()))
      files.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& p : files)
    if (fs::remove(p, ec)) removed++;
  // Deepest first, `root` last; a folder that still holds something stays.
  folders.insert(folders.begin(), root);
  // The walk lists a folder before its subfolders, so going backwards empties "a/b" before "a" is
  // tested.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (fs::is_empty(*it, ec)) fs::remove(*it, ec);
  return removed;
}

}  // namespace

Result<> keep_release_record(const fs::path& to, std::uint64_t serial, std::string_view manifest) {
  fs::path record = to / release_record_path(serial);
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (ec) return fail(Error::os(ec).context(record.parent_path().string()));
  if (auto w = replace_file(record, manifest); !w) return fail(std::move(w.error()).context(record.string()));
  return {};
}

// A missing folder gives an empty list, not an error.
std::vector<std::uint64_t> recorded_serials(const fs::path& to) {
  std::vector<std::uint64_t> serials;
  std::error_code ec;
  for (fs::directory_iterator it(to / kReleasesDir, ec), end; !ec && it != end; it.increment(ec))
    if (auto serial = record_serial(it->path().filename().string())) serials.push_back(*serial);
  std::sort(serials.rbegin(), serials.rend());
  return serials;
}

Result<std::vector<Recorded>> recent_releases(const fs::path& to, std::uint64_t below, unsigned most) {
  std::vector<std::uint64_t> serials = recorded_serials(to);
  // With records 9, 7, 6 and 4, `below` 9 and `most` 2 give 7 and 6; the cut relies on the
  // newest-first order.
  std::erase_if(serials, [&](std::uint64_t serial) { return serial >= below; });
  if (serials.size() > most) serials.resize(most);
  std::vector<Recorded> out;
  for (std::uint64_t serial : serials) {
    std::string shown = release_record_path(serial);
    auto text = read_file(to / shown);
    // One unreadable or unparsable record among those chosen fails the whole call; older ones are
    // never opened.
    if (!text) return fail(std::move(text.error()).context(shown));
    auto manifest = Manifest::parse(*text);
    if (!manifest) return fail(std::move(manifest.error()).context(shown));
    out.push_back(Recorded{serial, std::move(*manifest)});
  }
  return out;
}

std::set<std::string> named_by(const Manifest& manifest) {
  std::set<std::string> out;
  for (const auto& [name, entry] : manifest.files) {
    out.insert(file_request(name, entry));
    // Patches listed under a name that `files` lacks are left out.
    if (auto listed = manifest.patches.find(name); listed != manifest.patches.end())
      for (const Patch& p : listed->second) out.insert(patch_request(name, entry, p));
  }
  return out;
}

Pruned prune(const fs::path& to, const std::set<std::string>& wanted, std::uint64_t oldest_kept) {
  Pruned pruned;
  for (std::string_view dir : {kObjectsDir, kFilesDir, kPatchesDir})
    pruned.objects += prune_below(to / dir, [&](const std::string& rel) {
      // `rel` lacks the top folder, which is put back to match the form of the paths in `wanted`.
      return rel.ends_with(kZstExtension) && !wanted.contains(std::string(dir) + "/" + rel);
    });
  // History goes whatever `wanted` holds.
  pruned.history =
      prune_below(to / kHistoryDir, [](const std::string& rel) { return rel.ends_with(kZstExtension); });
  pruned.releases = prune_below(to / kReleasesDir, [&](const std::string& rel) {
    auto serial = record_serial(rel);
    // With `oldest_kept` 5, record 4 goes and 5 stays, as does any file whose name is not a
    // record's.
    return serial && *serial < oldest_kept;
  });
  return pruned;
}

}  // namespace publish
