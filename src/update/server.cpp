#include "update/server.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "home_files.h"
#include "text.h"
#include "update/digest.h"
#include "update/download.h"
#include "update/patch.h"
#include "update/path_rule.h"
#include "update/ranged.h"
#include "update/release_layout.h"
#include "update/stage.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// A body held in memory, from one server.
class InMemory final : public Task {
 public:
  InMemory(std::string path, std::uint64_t limit, size_t server)
      : path_(std::move(path)), limit_(limit), server_(server) {}

  std::variant<Request, Ended> begin() override {
    body_.clear();
    return Request{.path = path_, .limit = limit_, .gzip = true};
  }
  Result<> body(const Reply& reply, std::string_view piece) override {
    return append_bounded(body_, reply, piece, path_, limit_);
  }
  Ended end(Exchange e) override {
    return {.result = std::move(e.result), .transient = e.transient(), .retry_after = e.retry_after};
  }
  std::uint64_t done() const override { return body_.size(); }
  std::optional<size_t> server() const override { return server_; }
  std::string take() { return std::move(body_); }

 private:
  std::string path_;
  std::uint64_t limit_;
  size_t server_;
  std::string body_;
};

// Tells the progress of the one task of a single fetch or patch.
class OneFile final : public Watcher {
 public:
  explicit OneFile(const Server::OnProgress& progress) : progress_(progress) {}
  void progress(size_t, std::uint64_t done) override {
    if (progress_) progress_(done);
  }

 private:
  const Server::OnProgress& progress_;
};

class Quiet final : public Watcher {};

}  // namespace

Server::Server(std::string base, std::string_view extra_roots, fs::path kept, Timing timing)
    : Server(std::vector<std::string>{std::move(base)}, extra_roots, std::move(kept), timing) {}

Server::Server(std::vector<std::string> bases, std::string_view extra_roots, fs::path kept, Timing timing)
    : kept_(std::move(kept)), timing_(timing), http_(extra_roots, timing_), servers_(std::move(bases)) {}

Server::~Server() = default;

Result<> Server::run(Task& task, Watcher& watcher) {
  return run_tasks(http_, servers_, timing_, {&task}, {}, watcher);
}

Result<std::string> Server::get(std::string_view path, std::uint64_t limit) {
  InMemory body(std::string(path), limit, from_);
  Quiet quiet;
  if (auto got = run_tasks(http_, servers_, timing_, {&body}, {}, quiet); !got)
    return fail(std::move(got.error()));
  return body.take();
}

Result<Manifest> Server::manifest(const PublicKey& key, std::optional<std::uint64_t> installed) {
  return manifest(std::span<const PublicKey>(&key, 1), installed);
}

Result<Manifest> Server::manifest(std::span<const PublicKey> keys, std::optional<std::uint64_t> installed) {
  auto choice = release(keys, installed);
  if (!choice) return fail(std::move(choice.error()));
  return std::move(choice->manifest);
}

Result<ReleaseChoice> Server::release(std::span<const PublicKey> keys, std::optional<std::uint64_t> installed,
                                      Watcher* offline) {
  std::vector<std::string> bases;
  for (size_t s = 0; s < servers_.size(); ++s) bases.push_back(servers_.base(s));
  servers_ = ServerList(std::move(bases));
  lacked_ = false;
  auto choice = choose_release(http_, servers_, timing_, keys, installed, kept_, offline);
  if (!choice) return fail(std::move(choice.error()));
  from_ = choice->server;
  servers_.serving(choice->serving);
  return choice;
}

void Server::keep_only(const std::set<std::string>& digests) {
  if (kept_.empty()) return;
  std::error_code ec;
  std::vector<fs::path> unwanted;
  for (fs::directory_iterator it(kept_, ec), end; !ec && it != end; it.increment(ec)) {
    auto digest = kept_digest(it->path().filename().native());
    if (digest && !digests.contains(*digest)) unwanted.push_back(it->path());
  }
  for (const auto& p : unwanted) ::unlink(p.c_str());
}

namespace {

// The entry of `name` when the manifest lists it under a name the path rule allows.
Result<const Entry*> listed(const Manifest& manifest, std::string_view name) {
  auto entry = manifest.files.find(std::string(name));
  if (entry == manifest.files.end()) return fail(std::string(name) + " is not in the manifest");
  if (!path_allowed(name)) return fail("a bad path in the manifest: " + std::string(name));
  return &entry->second;
}

// The game directory, made when missing: part files are made below it.
Result<> make_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::os(ec).context(path_text(dir)));
  return {};
}

// A single file goes into place as soon as it is verified: there is no release to switch to.
Result<> place_at_once(const fs::path& dir, std::string_view name, std::string_view sha256) {
  auto depth = find_staged(dir, name, sha256);
  if (!depth) return fail(Error("its verified file is gone").context(std::string(name)));
  auto placed = place_staged(dir, name, sha256, *depth);
  if (!placed) ::unlink(staged_path(dir, name, sha256, *depth).c_str());
  return placed;
}

}  // namespace

Result<> Server::fetch(const Manifest& manifest, std::string_view name, const fs::path& dir,
                       const OnProgress& progress) {
  auto entry = listed(manifest, name);
  if (!entry) return fail(std::move(entry.error()));
  if (auto made = make_dir(dir); !made) return made;
  Download download(std::string(name), **entry, dir, kept_);
  OneFile watcher(progress);
  if (auto done = run(download, watcher); !done) return done;
  return place_at_once(dir, name, (*entry)->sha256);
}

Result<> Server::patch(const Manifest& manifest, std::string_view name, const fs::path& dir,
                       const Patch& patch, const OnProgress& progress) {
  auto entry = listed(manifest, name);
  if (!entry) return fail(std::move(entry.error()));
  if (!parse_digest(patch.from)) return fail("a bad patch in the manifest: " + std::string(name));
  if (auto made = make_dir(dir); !made) return made;
  PatchDownload download(std::string(name), **entry, patch, dir, kept_.empty() ? dir : kept_, kept_, false);
  OneFile watcher(progress);
  if (auto done = run(download, watcher); !done) return done;
  return place_at_once(dir, name, (*entry)->sha256);
}

namespace {

// Forwards what the transfers tell to the caller's watcher, and keeps the claims on kept bytes:
// they are named by digest, so of two files with the same content under way at once only the
// first keeps them, and they never write one file together. A claim goes once its file is done.
class Claims final : public Watcher {
 public:
  // `place_in`: the folder each file goes into place in as soon as it is verified; none when
  // files stay staged.
  Claims(Watcher& inner, const Manifest& manifest, const std::vector<Step>& files, fs::path place_in)
      : inner_(inner), manifest_(manifest), files_(files), place_in_(std::move(place_in)) {}

  // Whether file `i` may keep its compressed bytes.
  bool claim(size_t i) { return claimed_.emplace(digest(i), i).second; }

  void started(size_t i) override { inner_.started(i); }
  void fell_back(size_t i) override { inner_.fell_back(i); }
  void moved(size_t i, size_t server) override { inner_.moved(i, server); }
  void finished(size_t i) override {
    release(i);
    if (!place_in_.empty()) {
      if (auto placed = place_at_once(place_in_, files_[i].name, digest(i)); !placed) {
        placed_ = fail(std::move(placed.error()));
        return;
      }
    }
    inner_.finished(i);
  }
  // Placing files that failed, the first failure.
  Result<> placed() { return std::move(placed_); }
  void progress(size_t i, std::uint64_t done) override { inner_.progress(i, done); }
  void tick() override { inner_.tick(); }
  void offline(std::chrono::milliseconds waited) override { inner_.offline(waited); }
  void online() override { inner_.online(); }
  void failed(size_t i, const Error& error) override {
    release(i);
    inner_.failed(i, error);
  }
  void gave_up(size_t i, long status) override {
    if (status == 404 || status == 410) lacked_ = true;
    inner_.gave_up(i, status);
  }
  bool lacked() const { return lacked_; }
  bool enough(size_t busy) override { return inner_.enough(busy); }

 private:
  const std::string& digest(size_t i) const { return manifest_.files.at(files_[i].name).sha256; }
  void release(size_t i) {
    auto claim = claimed_.find(digest(i));
    if (claim != claimed_.end() && claim->second == i) claimed_.erase(claim);
  }

  Watcher& inner_;
  const Manifest& manifest_;
  const std::vector<Step>& files_;
  std::map<std::string, size_t, std::less<>> claimed_;
  fs::path place_in_;
  Result<> placed_;
  bool lacked_ = false;
};

// A task of a run of files: a whole file, or one range of a file that comes in ranges.
struct Piece {
  size_t file = 0, range = 0;
  bool ranged = false;
};

// Tells the watcher of the files what the tasks of their pieces do: a file that comes in ranges
// has begun with its first range, and is done once it is staged.
class FileWatcher final : public Watcher {
 public:
  FileWatcher(Watcher& inner, const std::vector<Piece>& pieces) : inner_(inner), pieces_(pieces) {}

  std::shared_ptr<RangedFile>& file(size_t i) { return files_[i]; }
  // Once the run succeeded: a file of ranges that is not staged fails it.
  Result<> all_staged() const {
    for (const auto& [i, file] : files_) {
      auto done = done_.find(i);
      if (file && !file->staged() && done != done_.end() && done->second == file->ranges())
        return fail(Error("its ranges came, the file did not").context(file->name()));
    }
    return {};
  }

  void started(size_t j) override {
    if (pieces_[j].range == 0) inner_.started(pieces_[j].file);
  }
  void fell_back(size_t j) override { inner_.fell_back(pieces_[j].file); }
  void moved(size_t j, size_t server) override { inner_.moved(pieces_[j].file, server); }
  void finished(size_t j) override {
    size_t i = pieces_[j].file;
    if (pieces_[j].ranged) {
      ++done_[i];
      auto it = files_.find(i);
      if (it == files_.end() || !it->second || !it->second->staged()) return;
      files_.erase(it);
    }
    inner_.finished(i);
  }
  void progress(size_t j, std::uint64_t done) override { inner_.progress(pieces_[j].file, done); }
  void tick() override { inner_.tick(); }
  void offline(std::chrono::milliseconds waited) override { inner_.offline(waited); }
  void online() override { inner_.online(); }
  void failed(size_t j, const Error& error) override {
    if (failed_.insert(pieces_[j].file).second) inner_.failed(pieces_[j].file, error);
  }
  void gave_up(size_t j, long status) override {
    if (gave_up_.insert(pieces_[j].file).second) inner_.gave_up(pieces_[j].file, status);
  }
  bool enough(size_t busy) override { return inner_.enough(busy); }

 private:
  Watcher& inner_;
  const std::vector<Piece>& pieces_;
  std::map<size_t, std::shared_ptr<RangedFile>> files_;
  std::set<size_t> failed_, gave_up_;
  std::map<size_t, size_t> done_;  // ranges done of each file that comes in ranges
};

}  // namespace

Result<> Server::fetch_all(const Manifest& manifest, const std::vector<Step>& files, const fs::path& dir,
                           Watcher& watcher, size_t most, Placing placing) {
  for (const Step& file : files) {
    if (auto entry = listed(manifest, file.name); !entry) return fail(std::move(entry.error()));
  }
  if (files.empty()) return {};
  if (auto made = make_dir(dir); !made) return made;
  // Each file's task is made when its turn comes, and goes once it is done: the memory of a run
  // does not grow with the number of files.
  Claims claims(watcher, manifest, files, placing == Placing::AtOnce ? dir : fs::path());
  // A large object comes in ranges, each a task of its own; the first file of a content does.
  std::vector<Piece> pieces;
  std::set<std::string> ranged;
  for (size_t i = 0; i < files.size(); ++i) {
    const Entry& entry = manifest.files.at(files[i].name);
    bool in_ranges = !kept_.empty() && !(files[i].patch && parse_digest(files[i].patch->from)) &&
                     comes_in_ranges(entry) && ranged.insert(entry.sha256).second;
    size_t n = in_ranges ? ranges_of(entry) : 0;
    for (size_t r = 0; r < std::max<size_t>(n, 1); ++r)
      pieces.push_back({.file = i, .range = r, .ranged = n > 0});
  }
  FileWatcher by_file(claims, pieces);
  FolderLooks looks;
  auto make = [&](size_t j) -> std::unique_ptr<Task> {
    const Piece& piece = pieces[j];
    const Step& file = files[piece.file];
    const Entry& entry = manifest.files.at(file.name);
    if (piece.ranged) {
      auto& shared = by_file.file(piece.file);
      if (!shared) shared = std::make_shared<RangedFile>(file.name, entry, dir, kept_, &looks);
      return std::make_unique<RangeTask>(shared, piece.range);
    }
    fs::path kept = claims.claim(piece.file) ? kept_ : fs::path();
    if (file.patch && parse_digest(file.patch->from))
      return std::make_unique<PatchDownload>(file.name, entry, *file.patch, dir, kept_.empty() ? dir : kept_,
                                             kept);
    return std::make_unique<Download>(file.name, entry, dir, kept, &looks);
  };
  auto done = run_tasks(http_, servers_, timing_, pieces.size(), make,
                        {.most = most, .waits_for_network = true}, by_file);
  // Every range done and the file not staged would be a release switched without it.
  if (done) done = by_file.all_staged();
  lacked_ = lacked_ || claims.lacked();
  if (done) done = claims.placed();
  return done;
}

}  // namespace update
