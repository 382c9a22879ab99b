#include "publish.h"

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

#include "compress.h"
#include "digest.h"
#include "files.h"
#include "history.h"
#include "manifest.h"
#include "path_rule.h"
#include "pool.h"
#include "release_layout.h"

namespace fs = std::filesystem;

namespace publish {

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
  if (!fs::is_directory(root, ec)) return fail(root.string() + ": not a folder");
  std::vector<Item> items;
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return fail(Error::os(ec).context(root.string()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error::os(ec).context(root.string()));
    const fs::path& path = it->path();
    std::string name = fs::relative(path, root).generic_string();
    auto status = it->symlink_status(ec);
    if (ec) return fail(Error::os(ec).context(path.string()));
    if (fs::is_symlink(status)) return fail(name + ": a symbolic link; publish the file itself");
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return fail(name + ": not a regular file or folder");
    if (name.find_first_of(" ?#%") != std::string::npos)
      return fail(name + ": the name holds a character that needs escaping in a URL (space, ?, # or %)");
    try {
      (void)nlohmann::json(name).dump();
    } catch (const nlohmann::json::exception&) {
      return fail(name + ": the name is not valid UTF-8");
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

// Removes every ".zst" file below `root` for which `unwanted` (given its path relative to
// `root`) is true, then the folders that this leaves empty. Returns how many files went.
size_t prune_below(const fs::path& root, const std::function<bool(const std::string&)>& unwanted) {
  std::error_code ec;
  std::vector<fs::path> files, folders;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) folders.push_back(it->path());
    else if (it->is_regular_file(ec) && it->path().extension() == kZstExtension &&
             unwanted(fs::relative(it->path(), root).generic_string()))
      files.push_back(it->path());
  }
  size_t removed = 0;
  for (const auto& p : files)
    if (fs::remove(p, ec)) removed++;
  // Deepest first, `root` last; a folder that still holds something stays.
  folders.insert(folders.begin(), root);
  for (auto it = folders.rbegin(); it != folders.rend(); ++it)
    if (fs::is_empty(*it, ec)) fs::remove(*it, ec);
  return removed;
}

// Removes `file` and the folders up to `to` that this leaves empty.
void remove_with_empty_folders(const fs::path& file, const fs::path& to) {
  std::error_code ec;
  fs::remove(file, ec);
  for (fs::path p = file.parent_path(); p != to && fs::is_empty(p, ec); p = p.parent_path())
    fs::remove(p, ec);
}

// The work on one file: its digest, its ".zst" (reused when it holds the same content), its
// earlier content kept in the history, and its patches.
class Publisher {
 public:
  Publisher(const Options& options, const std::optional<Manifest>& previous, int workers)
      : options_(options), previous_(previous), workers_(workers) {}

  Result<> file(Item& item) const {
    auto digest = sha256_of(item.source);
    if (!digest) return fail(std::move(digest.error()).context(item.name));
    item.sha256 = *digest;
    fs::path zst = options_.to / file_path(item.name);
    auto existing = decoded_digest(zst);
    item.reused = existing && existing->first == item.sha256 && existing->second == item.size;
    if (!item.reused) {
      // The content about to be replaced stays reachable: later releases patch from it.
      if (existing) {
        if (auto kept = keep_in_history(options_.to, zst, existing->first); !kept) return kept;
      }
      std::error_code ec;
      fs::create_directories(zst.parent_path(), ec);
      if (ec) return fail(Error::os(ec).context(zst.parent_path().string()));
      if (auto c = compress(item.source, zst, options_.level, workers_); !c) return c;
    }
    std::error_code ec;
    item.packed = fs::file_size(zst, ec);
    if (ec) return fail(Error::os(ec).context(zst.string()));
    if (previous_ && previous_->files.contains(item.name)) {
      if (previous_->files.at(item.name).sha256 != item.sha256) return make_patches(item);
      keep_patches(item);
    }
    return {};
  }

 private:
  // The patches of one changed file, from each of its earlier contents the history holds.
  Result<> make_patches(Item& item) const {
    for (const std::string& from :
         earlier_contents(*previous_, item.name, item.sha256, options_.patch_history)) {
      if (!in_history(options_.to, from)) continue;
      auto earlier = earlier_content(options_.to, from);
      if (!earlier) return fail(std::move(earlier.error()));
      fs::path target = options_.to / patch_path(item.name, from);
      if (auto made = make_patch(earlier->bytes(), item.source, target, options_.level); !made) return made;
      std::error_code ec;
      std::uint64_t size = fs::file_size(target, ec);
      if (ec) return fail(Error::os(ec).context(target.string()));
      // Not worth its place: a launcher would save too little over the whole file.
      if (size * 2 >= item.packed) {
        remove_with_empty_folders(target, options_.to);
        continue;
      }
      auto digest = sha256_of(target);
      if (!digest) return fail(std::move(digest.error()).context(target.string()));
      item.patches.push_back(Patch{.from = from, .sha256 = *digest, .size = size});
      item.patches_made++;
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
          fs::exists(options_.to / patch_path(item.name, p.from), ec))
        item.patches.push_back(p);
    }
  }

  const Options& options_;
  const std::optional<Manifest>& previous_;
  int workers_;
};

// Writes the manifest of `items` and then its signature: a launcher reading mid-publish sees the
// old signature over the new manifest and refuses it, never a signed manifest whose files are
// missing. Fills in the summary's counts and the patches and history the release needs.
Result<> write_manifest(const SecretKey& key, const Options& options, const std::vector<Item>& items,
                        std::uint64_t serial, Summary& summary, std::set<std::string>& listed_patches,
                        std::set<std::string>& needed_history) {
  nlohmann::json files = nlohmann::json::object(), patches = nlohmann::json::object();
  summary.serial = serial;
  for (const auto& item : items) {
    files[item.name] = {{"size", item.size}, {"sha256", item.sha256}, {"packed", item.packed}};
    if (!item.patches.empty()) {
      nlohmann::json list = nlohmann::json::array();
      for (const Patch& p : item.patches) {
        list.push_back({{"from", p.from}, {"sha256", p.sha256}, {"size", p.size}});
        listed_patches.insert(patch_path(item.name, p.from));
        needed_history.insert(history_path(p.from));
      }
      patches[item.name] = std::move(list);
    }
    summary.files++;
    summary.bytes += item.size;
    summary.packed += item.packed;
    summary.patches += item.patches.size();
    summary.patches_made += item.patches_made;
    (item.reused ? summary.reused : summary.compressed)++;
  }
  std::string manifest = nlohmann::json{{"serial", serial}, {"files", files}, {"patches", patches}}.dump();
  fs::path manifest_file = options.to / kManifestFile, signature_file = options.to / kSignatureFile;
  if (auto w = replace_file(manifest_file, manifest); !w)
    return fail(std::move(w.error()).context(manifest_file.string()));
  if (auto w = replace_file(signature_file, key.sign(manifest)); !w)
    return fail(std::move(w.error()).context(signature_file.string()));
  return {};
}

}  // namespace

Result<Summary> publish(const SecretKey& key, const Options& options) {
  auto scanned = scan(options.from);
  if (!scanned) return fail(std::move(scanned.error()));
  std::vector<Item>& items = *scanned;
  auto previous = previous_release(options.to);
  if (!previous) return fail(std::move(previous.error()));
  auto serial = serial_for(*previous, options);
  if (!serial) return fail(std::move(serial.error()));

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
  std::set<std::string> listed_patches, needed_history;
  if (auto written = write_manifest(key, options, items, *serial, summary, listed_patches, needed_history);
      !written)
    return fail(std::move(written.error()));

  if (options.prune) {
    std::set<std::string> listed_files;
    for (const auto& item : items) listed_files.insert(file_path(item.name));
    auto unwanted_in = [&](std::string_view dir, const std::set<std::string>& wanted) {
      return prune_below(options.to / dir, [&](const std::string& rel) {
        return !wanted.contains(std::string(dir) + "/" + rel);
      });
    };
    summary.pruned += unwanted_in(kFilesDir, listed_files);
    summary.pruned_patches += unwanted_in(kPatchesDir, listed_patches);
    summary.pruned_patches += unwanted_in(kHistoryDir, needed_history);
  }
  return summary;
}

}  // namespace publish
