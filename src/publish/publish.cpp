#include "publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "publish/cost.h"
#include "publish/file_objects.h"
#include "publish/history.h"
#include "publish/lock.h"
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
using update::parse_digest;
using update::Patch;
using update::release_record_path;

namespace {

// More threads than this gain nothing: zstd's own workers take the spare cores of large files.
constexpr unsigned kMostThreads = 64;

// A folder of the client folder `root` by its path below it, the client folder itself by its own.
std::string shown_folder(const std::string& prefix, const fs::path& root) {
  return prefix.empty() ? root.string() : prefix;
}

// Adds every regular file of the open folder `dir` (which it closes), and of the folders below
// it, to `items`, each named by its path below the client folder (`prefix` being that of
// `dir`). Anything that cannot be read whole, or that the launcher could not take as it lies,
// stops the scan, named as it lies in the folder.
Result<> scan_folder(int dir, const std::string& prefix, const fs::path& root, std::vector<Item>& items) {
  Dir stream(::fdopendir(dir));
  if (!stream) {
    int code = errno;
    ::close(dir);
    return fail(
        Error::os(code).context("a folder that cannot be listed").context(shown_folder(prefix, root)));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      // The end of the listing, or a failure part way that would leave files out unseen.
      if (errno != 0)
        return fail(
            Error::os(errno).context("a folder that cannot be listed").context(shown_folder(prefix, root)));
      return {};
    }
    std::string_view file = entry->d_name;
    if (file == "." || file == "..") continue;
    std::string name = prefix.empty() ? std::string(file) : prefix + "/" + std::string(file);
    struct stat st {};
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(Error::os(errno).context(name));
    if (S_ISLNK(st.st_mode)) return fail(Error("a symbolic link; publish the file itself").context(name));
    if (S_ISDIR(st.st_mode)) {
      int sub =
          ::openat(::dirfd(stream.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return fail(Error::os(errno).context("a folder that cannot be listed").context(name));
      if (auto scanned = scan_folder(sub, name, root, items); !scanned) return scanned;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file or folder").context(name));
    // Opened once here, so that a file that cannot be read stops the publish before anything
    // is written.
    Fd readable(
        ::openat(::dirfd(stream.get()), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!readable) return fail(Error::os(errno).context("a file that cannot be read").context(name));
    if (name.find_first_of(" ?#%") != std::string::npos)
      return fail(
          Error("the name holds a character that needs escaping in a URL (space, ?, # or %)").context(name));
    try {
      (void)nlohmann::json(name).dump();
    } catch (const nlohmann::json::exception&) {
      return fail(Error("the name is not valid UTF-8").context(name));
    }
    items.push_back(
        Item{.name = name, .source = root / name, .size = static_cast<std::uint64_t>(st.st_size)});
  }
}

// Every regular file below `root`, the whole folder or nothing.
Result<std::vector<Item>> scan(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(Error("not a folder").context(root.string()));
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(Error::os(errno).context("a folder that cannot be listed").context(root.string()));
  std::vector<Item> items;
  if (auto scanned = scan_folder(dir, "", root, items); !scanned) return fail(std::move(scanned.error()));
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
// The manifest of `items`, and the summary's counts.
Manifest manifest_of(const std::vector<Item>& items, std::uint64_t serial, Summary& summary) {
  Manifest manifest;
  manifest.serial = serial;
  manifest.objects = std::string(kObjectsDir);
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
    if (item.remade) summary.remade++;
  }
  return manifest;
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

// The files of the release `serial` that the folder `to` records, to be published again over
// `current`, the release there: each with the object that holds it, which must stand there.
Result<std::vector<Item>> recorded_items(const fs::path& to, const std::optional<Manifest>& current,
                                         std::uint64_t serial) {
  if (!current) return fail(Error("no release to roll back").context(to.string()));
  std::uint64_t now = current->serial.value_or(0);
  std::string refused = "release " + std::to_string(serial) + " cannot be published again";
  if (serial >= now)
    return fail(Error("not a release before the one in " + to.string() + " (" + std::to_string(now) + ")")
                    .context(refused));
  std::string shown = release_record_path(serial);
  auto text = read_file(to / shown);
  if (!text) return fail(std::move(text.error()).context(shown).context(refused));
  auto recorded = Manifest::parse(*text);
  if (!recorded) return fail(std::move(recorded.error()).context(shown).context(refused));
  std::vector<Item> items;
  for (const auto& [name, entry] : recorded->files) {
    // The publisher's own record, yet a digest is a name in the folder: only a digest makes one.
    if (!parse_digest(entry.sha256))
      return fail(Error("not a digest: " + entry.sha256).context(name).context(refused));
    std::string object = object_path(kObjectsDir, entry.sha256);
    std::error_code ec;
    if (!fs::exists(to / object, ec))
      return fail(Error::os(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))
                      .context(object)
                      .context(name)
                      .context(refused));
    items.push_back(Item{.name = name, .size = entry.size, .sha256 = entry.sha256});
  }
  return items;
}

// Publishes the client folder of `options`, or with `back_to` the files of that recorded release.
Result<Summary> publish_with(const SecretKey* key, const Options& options,
                             std::optional<std::uint64_t> back_to = std::nullopt) {
  std::vector<Item> items;
  std::error_code ec;
  if (!back_to) {
    auto scanned = scan(options.from);
    if (!scanned) return fail(std::move(scanned.error()));
    items = std::move(*scanned);
    fs::create_directories(options.to, ec);
    if (ec) return fail(Error::os(ec).context(options.to.string()));
  } else if (!fs::is_directory(options.to, ec)) {
    return fail(Error("no release to roll back").context(options.to.string()));
  }
  // Held until the last file is written or pruned: what is read of the folder from here on is
  // what this run writes over.
  auto lock = lock_release(options.to);
  if (!lock) return fail(std::move(lock.error()));
  auto previous = previous_release(options.to);
  if (!previous) return fail(std::move(previous.error()));
  if (back_to) {
    auto recorded = recorded_items(options.to, *previous, *back_to);
    if (!recorded) return fail(std::move(recorded.error()));
    items = std::move(*recorded);
  }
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
  Manifest manifest = manifest_of(items, *serial, summary);
  summary.cost = cost_of(manifest, *previous ? &**previous : nullptr);
  std::string text = manifest.text();
  if (auto written = write_manifest(key, options, *serial, text); !written)
    return fail(std::move(written.error()));
  if (options.prune)
    if (auto pruned = prune_release(options, *serial, text, summary); !pruned)
      return fail(std::move(pruned.error()));
  return summary;
}

}  // namespace

Result<Summary> publish(const SecretKey& key, const Options& options) { return publish_with(&key, options); }

Result<Summary> publish_unsigned(const Options& options) { return publish_with(nullptr, options); }

Result<Summary> roll_back(const SecretKey* key, const Options& options, std::uint64_t to) {
  return publish_with(key, options, to);
}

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
