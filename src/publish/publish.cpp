#include "publish/publish.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "files.h"
#include "pool.h"
#include "publish/compress.h"
#include "publish/history.h"
#include "publish/releases.h"
#include "temporary.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/path_rule.h"
#include "update/release_layout.h"

namespace fs = std::filesystem;

namespace publish {

using update::check_names;
using update::Entry;
using update::kManifestFile;
using update::kObjectsDir;
using update::kSignatureFile;
using update::Manifest;
using update::object_path;
using update::Patch;
using update::patch_object_path;
using update::release_record_path;
using update::sha256_of;

namespace {

// More threads than this gain nothing: zstd's own workers take the spare cores of large files.
constexpr unsigned kMostThreads = 64;

struct Item {
  std::string name;  // relative path with "/"
  fs::path source;
  std::uint64_t size = 0;
  std::string sha256;
  std::uint64_t packed = 0;
  bool reused = false;
  std::vector<Patch> patches{};
  size_t patches_made = 0;
};

// Every regular file below `root`; anything the launcher could not take stops the scan.
Result<std::vector<Item>> scan(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(Error("not a folder").context(root.string()));
  std::vector<Item> items;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail(Error::os(ec).context(root.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::os(ec).context(root.string()));
    const fs::path& path = it->path();
    std::string name = fs::relative(path, root).generic_string();
    auto status = it->symlink_status(ec);
    if (ec) return fail(Error::os(ec).context(path.string()));
    if (fs::is_symlink(status)) return fail(Error("a symbolic link; publish the file itself").context(name));
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return fail(Error("not a regular file or folder").context(name));
    if (name.find_first_of(" ?#%") != std::string::npos)
      return fail(
          Error("the name holds a character that needs escaping in a URL (space, ?, # or %)").context(name));
    try {
      (void)nlohmann::json(name).dump();
    } catch (const nlohmann::json::exception&) {
      return fail(Error("the name is not valid UTF-8").context(name));
    }
    std::uint64_t size = fs::file_size(path, ec);
    if (ec) return fail(Error::os(ec).context(name));
    items.push_back(Item{.name = name, .source = path, .size = size, .sha256 = {}, .patches = {}});
  }
  // Refused in the launcher's own words: a name it would refuse, two names that a Mac's disk
  // takes for one file, a file that is a folder of another there.
  std::vector<std::string_view> names;
  for (const auto& item : items) names.push_back(item.name);
  if (auto allowed = check_names(names); !allowed) return fail(std::move(allowed.error()));
  return items;
}

// The release already in `to`, if there is one. Neither its signature nor its names are
// checked: the folder is the publisher's own, and neither a run stopped between the manifest and
// its signature nor names that launchers now refuse must shut the next release out.
Result<std::optional<Manifest>> previous_release(const fs::path& to) {
  fs::path file = to / kManifestFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<Manifest>();
  auto text = read_file(file);
  if (!text) return fail(std::move(text.error()).context(file.string()));
  auto manifest = Manifest::parse(*text, Manifest::Names::AsTheyAre);
  if (!manifest) return fail(std::move(manifest.error()).context(file.string()));
  return std::optional<Manifest>(std::move(*manifest));
}

Result<std::uint64_t> serial_for(const std::optional<Manifest>& previous, const Options& options) {
  // A release published before serials were written counts as 0.
  std::optional<std::uint64_t> earlier;
  if (previous) earlier = previous->serial.value_or(0);
  if (options.serial) {
    if (earlier && *options.serial <= *earlier)
      return fail("--serial " + std::to_string(*options.serial) +
                  " is not higher than the serial of the release in " + options.to.string() + " (" +
                  std::to_string(*earlier) + ")");
    return *options.serial;
  }
  if (!earlier) return 1;
  if (*earlier == std::numeric_limits<std::uint64_t>::max())
    return fail("the release in " + options.to.string() + " has the highest serial there is");
  return *earlier + 1;
}

// The work on one file: its digest, its object (reused when it stands already), and its patches.
class Publisher {
 public:
  Publisher(const Options& options, const std::optional<Manifest>& previous, int workers)
      : options_(options), previous_(previous), workers_(workers) {}

  Result<> file(Item& item) const {
    auto digest = sha256_of(item.source);
    if (!digest) return fail(std::move(digest.error()).context(item.name));
    item.sha256 = *digest;
    std::string shown = object_path(kObjectsDir, item.sha256);
    fs::path object = options_.to / shown;
    bool made = false;
    std::error_code ec;
    if (!fs::exists(object, ec)) {
      auto written = compress(item.source, object, options_.level, workers_);
      if (!written) return fail(std::move(written.error()).context(item.name));
      made = *written;
    }
    // Bytes at an object's name are never written again, since an earlier manifest may name
    // them: what stands there must already be this content.
    if (!made) {
      auto existing = decoded_digest(object, item.size);
      if (!existing) return fail(std::move(existing.error()).context(shown));
      if (existing->first != item.sha256 || existing->second != item.size)
        return fail(Error("decodes to other content than its name says").context(shown));
    }
    item.reused = !made;
    item.packed = fs::file_size(object, ec);
    if (ec) return fail(Error::os(ec).context(shown));
    if (previous_ && previous_->files.contains(item.name)) {
      if (previous_->files.at(item.name).sha256 != item.sha256) return make_patches(item);
      keep_patches(item);
    }
    return {};
  }

 private:
  // The patches of one changed file, from each of its earlier contents the folder holds.
  Result<> make_patches(Item& item) const {
    for (const std::string& from :
         earlier_contents(*previous_, item.name, item.sha256, options_.patch_history)) {
      if (!holds_object(options_.to, from)) continue;
      std::string shown = patch_object_path(kObjectsDir, from, item.sha256);
      fs::path target = options_.to / shown;
      bool made = false;
      std::error_code ec;
      if (!fs::exists(target, ec)) {
        auto earlier = earlier_content(options_.to, from);
        if (!earlier) return fail(std::move(earlier.error()));
        auto written = make_patch(earlier->bytes(), item.source, target, options_.level);
        if (!written) return fail(std::move(written.error()));
        made = *written;
      }
      std::uint64_t size = fs::file_size(target, ec);
      // Gone already: the same patch, made for a file of the same content, was not worth it.
      if (ec == std::errc::no_such_file_or_directory) continue;
      if (ec) return fail(Error::os(ec).context(shown));
      // Not worth its place: a launcher would save too little over the whole file. Only a patch
      // made just now goes: one that stood before may be named by an earlier release.
      if (size * 2 >= item.packed) {
        if (made) fs::remove(target, ec);
        continue;
      }
      auto digest = sha256_of(target);
      if (!digest) return fail(std::move(digest.error()).context(shown));
      item.patches.push_back(Patch{.from = from, .sha256 = *digest, .size = size});
      if (made) item.patches_made++;
    }
    return {};
  }

  // An unchanged file keeps the patches it had, as far as they are still there.
  void keep_patches(Item& item) const {
    auto listed = previous_->patches.find(item.name);
    if (listed == previous_->patches.end()) return;
    for (const Patch& p : listed->second) {
      std::error_code ec;
      if (item.patches.size() < options_.patch_history &&
          fs::exists(options_.to / patch_object_path(kObjectsDir, p.from, item.sha256), ec))
        item.patches.push_back(p);
    }
  }

  const Options& options_;
  const std::optional<Manifest>& previous_;
  int workers_;
};

// The manifest of `items`, and the summary's counts.
std::string manifest_of(const std::vector<Item>& items, std::uint64_t serial, Summary& summary) {
  Manifest manifest{.serial = serial, .objects = std::string(kObjectsDir)};
  summary.serial = serial;
  for (const auto& item : items) {
    manifest.files[item.name] = Entry{.size = item.size, .sha256 = item.sha256, .packed = item.packed};
    if (!item.patches.empty()) manifest.patches[item.name] = item.patches;
    summary.files++;
    summary.bytes += item.size;
    summary.packed += item.packed;
    summary.patches += item.patches.size();
    summary.patches_made += item.patches_made;
    (item.reused ? summary.reused : summary.compressed)++;
  }
  return manifest.text();
}

// Writes the record of the release, then its manifest, then its signature (none with no key): a
// launcher reading mid-publish sees the old signature over the new manifest and refuses it, never
// a signed manifest whose objects are missing.
Result<> write_manifest(const SecretKey* key, const Options& options, std::uint64_t serial,
                        const std::string& manifest) {
  if (auto kept = keep_release_record(options.to, serial, manifest); !kept) return kept;
  fs::path manifest_file = options.to / kManifestFile, signature_file = options.to / kSignatureFile;
  if (!key) {
    std::error_code ec;
    fs::remove(signature_file, ec);
    if (ec) return fail(Error::os(ec).context(signature_file.string()));
  }
  if (auto w = replace_file(manifest_file, manifest); !w)
    return fail(std::move(w.error()).context(manifest_file.string()));
  if (!key) return {};
  if (auto w = replace_file(signature_file, key->sign(manifest)); !w)
    return fail(std::move(w.error()).context(signature_file.string()));
  return {};
}

// Gets the release folder ready to be written: what a killed run left swept, the release there
// recorded (a folder from before records were kept has none), and a folder of the earlier layout
// taken over into objects.
Result<> prepare(const fs::path& to, const std::optional<Manifest>& previous) {
  std::error_code ec;
  fs::create_directories(to / kObjectsDir, ec);
  if (ec) return fail(Error::os(ec).context((to / kObjectsDir).string()));
  sweep_temporaries(to, SweepDepth::Recursive);
  if (!previous) return {};
  std::uint64_t serial = previous->serial.value_or(0);
  if (!fs::exists(to / release_record_path(serial), ec)) {
    auto text = read_file(to / kManifestFile);
    if (!text) return fail(std::move(text.error()).context((to / kManifestFile).string()));
    if (auto kept = keep_release_record(to, serial, *text); !kept) return kept;
  }
  if (!previous->objects) return adopt_earlier_layout(to, *previous);
  return {};
}

// Removes what neither the new release, nor the `keep` releases recorded before it, nor a later
// patch's making needs.
Result<> prune_release(const Options& options, std::uint64_t serial, const std::string& text,
                       Summary& summary) {
  auto recent = recent_releases(options.to, serial, options.keep);
  if (!recent) return fail(std::move(recent.error()));
  auto manifest = Manifest::parse(text);
  if (!manifest) return fail(std::move(manifest.error()));
  std::set<std::string> wanted = named_by(*manifest);
  for (const Recorded& r : *recent) wanted.merge(named_by(r.manifest));
  for (const auto& [name, list] : manifest->patches)
    for (const Patch& p : list) wanted.insert(object_path(kObjectsDir, p.from));
  Pruned pruned = prune(options.to, wanted, recent->empty() ? serial : recent->back().serial);
  summary.pruned = pruned.objects + pruned.history;
  summary.pruned_releases = pruned.releases;
  return {};
}

Result<Summary> publish_with(const SecretKey* key, const Options& options) {
  auto scanned = scan(options.from);
  if (!scanned) return fail(std::move(scanned.error()));
  std::vector<Item>& items = *scanned;
  auto previous = previous_release(options.to);
  if (!previous) return fail(std::move(previous.error()));
  auto serial = serial_for(*previous, options);
  if (!serial) return fail(std::move(serial.error()));
  if (auto ready = prepare(options.to, *previous); !ready) return fail(std::move(ready.error()));

  std::uint64_t total_bytes = 0;
  for (const auto& item : items) total_bytes += item.size;
  unsigned cores = options.threads ? options.threads : threads_for(SIZE_MAX, kMostThreads);
  unsigned threads = std::max(
      1u, std::min<unsigned>(cores, static_cast<unsigned>(std::min<size_t>(items.size(), kMostThreads))));
  // Few large files: zstd uses the spare cores inside each file.
  Publisher publisher(options, *previous, static_cast<int>(cores / threads));

  std::mutex mutex;
  std::optional<Error> first_error;
  std::atomic<bool> stop = false;
  size_t done = 0;
  std::uint64_t bytes_done = 0;
  on_threads<std::monostate>(items.size(), threads, [&](size_t i, std::monostate&) {
    if (stop) return;
    Result<> r = publisher.file(items[i]);
    std::lock_guard lock(mutex);
    if (!r) {
      if (!first_error) first_error = std::move(r.error());
      stop = true;
      return;
    }
    ++done;
    bytes_done += items[i].size;
    if (options.progress) options.progress(done, items.size(), bytes_done, total_bytes);
  });
  if (first_error) return fail(std::move(*first_error));

  Summary summary;
  std::string manifest = manifest_of(items, *serial, summary);
  if (auto written = write_manifest(key, options, *serial, manifest); !written)
    return fail(std::move(written.error()));
  if (options.prune)
    if (auto pruned = prune_release(options, *serial, manifest, summary); !pruned)
      return fail(std::move(pruned.error()));
  return summary;
}

}  // namespace

Result<Summary> publish(const SecretKey& key, const Options& options) { return publish_with(&key, options); }

Result<Summary> publish_unsigned(const Options& options) { return publish_with(nullptr, options); }

Result<Unsigned> release_to_sign(const fs::path& dir) {
  fs::path file = dir / kManifestFile;
  auto text = read_file(file);
  if (!text) return fail(std::move(text.error()).context(file.string()));
  auto manifest = Manifest::parse(*text);
  if (!manifest) return fail(std::move(manifest.error()).context(file.string()));
  return Unsigned{std::move(*text), std::move(*manifest)};
}

Result<> sign_release(const SecretKey& key, const fs::path& dir, const Unsigned& release) {
  fs::path file = dir / kSignatureFile;
  if (auto w = replace_file(file, key.sign(release.text)); !w)
    return fail(std::move(w.error()).context(file.string()));
  return {};
}

}  // namespace publish
