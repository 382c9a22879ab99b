#include "publish/verify.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "files.h"
#include "publish/compress.h"
#include "publish/history.h"
#include "publish/releases.h"
#include "update/digest.h"
#include "update/http.h"
#include "update/path_rule.h"
#include "update/release_layout.h"
#include "update/server.h"
#include "update/unpack.h"

namespace fs = std::filesystem;

namespace publish {

using update::check_signature;
using update::Http;
using update::kPatchesDir;
using update::kPlatform;
using update::kSignatureMismatch;
using update::release_record_path;
using update::Timing;

using update::decoding_error;
using update::Entry;
using update::Exchange;
using update::file_request;
using update::history_path;
using update::kManifestFile;
using update::kManifestLimit;
using update::kSignatureFile;
using update::kSignatureLimit;
using update::Manifest;
using update::object_path;
using update::parse_digest;
using update::Patch;
using update::patch_request;
using update::path_allowed;
using update::PublicKey;
using update::Reply;
using update::Request;
using update::Server;
using update::Sha256;
using update::sha256_of;
using update::Unpacker;

namespace {

// The problem of the whole file `name`, if it has one.
std::optional<std::string> file_problem(const fs::path& dir, const std::string& name, const Entry& entry) {
  if (!path_allowed(name)) return "a bad path in the manifest: " + name;
  std::string shown = file_request(name, entry);
  // Decoded as a launcher decodes it, so that a frame it would refuse is found here.
  auto decoded = decoded_digest(dir / shown, entry.size);
  if (!decoded) return decoding_error(shown, std::move(decoded.error())).text();
  if (decoded->first != entry.sha256 || decoded->second != entry.size)
    return shown + ": decodes to other content than the manifest lists";
  return std::nullopt;
}

// The problem of one patch of the file `name`, if it has one.
std::optional<std::string> patch_problem(const fs::path& dir, const std::string& name, const Entry& entry,
                                         const Patch& patch) {
  std::string shown = patch_request(name, entry, patch);
  if (!path_allowed(name) || !parse_digest(patch.from)) return "a bad patch in the manifest: " + shown;
  fs::path file = dir / shown;
  std::error_code ec;
  std::uint64_t size = fs::file_size(file, ec);
  auto digest = ec ? Result<std::string>(fail_os(ec)) : sha256_of(file);
  if (!digest) return std::move(digest.error()).context(shown).text();
  if (*digest != patch.sha256 || size != patch.size) return shown + ": other bytes than the manifest lists";
  // The earlier content, where the folder holds it: its object, or in the earlier layout its
  // history.
  std::string earlier_shown =
      entry.objects.empty() ? history_path(patch.from) : object_path(entry.objects, patch.from);
  if (!fs::exists(dir / earlier_shown, ec)) return std::nullopt;
  auto earlier = decoded_content(dir / earlier_shown, earlier_shown, patch.from);
  if (!earlier) return earlier.error().text();
  auto decoded = decoded_digest(file, entry.size, earlier->bytes());
  if (!decoded) return decoding_error(shown, std::move(decoded.error())).text();
  if (decoded->first != entry.sha256 || decoded->second != entry.size)
    return shown + ": decodes to other content than the manifest lists";
  return std::nullopt;
}

// The refusal of `manifest` and its `signature` from the release folder `dir`. One whose
// signature does not match tells the two ways it comes about apart by the releases the folder
// records: the signature of one of them (a manifest paired with another release's signature), or
// of none (another key made it, or it signs a manifest the folder never held).
std::string refusal(const fs::path& dir, std::string_view manifest, std::string_view signature,
                    std::span<const PublicKey> keys, const Error& error) {
  if (error.outer() != kSignatureMismatch) return error.text();
  std::string listed;
  if (auto parsed = Manifest::parse(manifest, Manifest::Names::AsTheyAre); parsed && parsed->serial)
    listed = std::string(kManifestFile) + " is release " + std::to_string(*parsed->serial) + ", ";
  for (std::uint64_t serial : recorded_serials(dir)) {
    std::string record = release_record_path(serial);
    auto text = read_file(dir / record);
    if (!text || *text == manifest) continue;
    for (const PublicKey& key : keys)
      if (check_signature(*text, signature, key))
        return Error(listed + std::string(kSignatureFile) + " is the signature of release " +
                     std::to_string(serial) + " (" + record + ")")
            .context(std::string(kSignatureMismatch))
            .text();
  }
  return Error(std::string(kSignatureFile) +
               " is the signature of no release this folder records: another key made it, or it signs a "
               "manifest the folder never held")
      .context(std::string(kSignatureMismatch))
      .text();
}

}  // namespace

std::vector<std::string> verify(const PublicKey& key, const fs::path& dir) {
  return verify(std::span<const PublicKey>(&key, 1), dir);
}

std::vector<std::string> verify(std::span<const PublicKey> keys, const fs::path& dir) {
  auto text = read_file(dir / kManifestFile);
  if (!text) return {std::move(text.error()).context(std::string(kManifestFile)).text()};
  auto sig = read_file(dir / kSignatureFile);
  if (!sig) return {std::move(sig.error()).context(std::string(kSignatureFile)).text()};
  auto manifest = Manifest::verified(*text, *sig, keys);
  if (!manifest) return {refusal(dir, *text, *sig, keys, manifest.error())};
  std::vector<std::string> problems;
  for (const auto& [name, entry] : manifest->files)
    if (auto problem = file_problem(dir, name, entry)) problems.push_back(std::move(*problem));
  for (const auto& [name, list] : manifest->patches) {
    auto entry = manifest->files.find(name);
    if (entry == manifest->files.end()) {
      problems.push_back(std::string(kPatchesDir) + "/" + name +
                         ": patches for a file the manifest does not list");
      continue;
    }
    for (const Patch& patch : list)
      if (auto problem = patch_problem(dir, name, entry->second, patch))
        problems.push_back(std::move(*problem));
  }
  return problems;
}

namespace {

// Exchanges under way at once: enough to hide a far server's round trips, few enough that a
// full check holds little memory.
constexpr size_t kChecksAtOnce = 6;
constexpr std::uint64_t kRoomForErrors = 64 * 1024;

// One object that a manifest names, as a hosted check asks for it.
struct Object {
  std::string path;
  std::uint64_t size = 0;        // its bytes: the file's packed size, or the patch's size
  const Entry* whole = nullptr;  // the file it is, for a whole file
  std::string sha256{};          // the patch's own digest, for a patch
};

// The objects of `manifest`, each once (two files of one content share their object).
std::vector<Object> objects_of(const Manifest& manifest, std::vector<std::string>& problems) {
  std::map<std::string, Object> out;
  for (const auto& [name, entry] : manifest.files) {
    if (!path_allowed(name)) {
      problems.push_back("a bad path in the manifest: " + name);
      continue;
    }
    std::string path = file_request(name, entry);
    out.try_emplace(path, Object{.path = path, .size = entry.packed, .whole = &entry});
    auto listed = manifest.patches.find(name);
    if (listed == manifest.patches.end()) continue;
    for (const Patch& p : listed->second) {
      if (!parse_digest(p.from)) {
        problems.push_back("a bad patch in the manifest: " + patch_request(name, entry, p));
        continue;
      }
      std::string patch = patch_request(name, entry, p);
      out.try_emplace(patch, Object{.path = patch, .size = p.size, .sha256 = p.sha256});
    }
  }
  std::vector<Object> list;
  for (auto& [path, object] : out) list.push_back(std::move(object));
  return list;
}

// The total length that "Content-Range: bytes FIRST-LAST/LENGTH" gives, if it gives one.
std::optional<std::uint64_t> range_total(std::string_view value) {
  auto slash = value.rfind('/');
  if (!value.starts_with("bytes ") || slash == std::string_view::npos) return std::nullopt;
  std::string_view digits = value.substr(slash + 1);
  std::uint64_t total = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return total;
}

// The check of one object: its last byte asked for, to learn its length from the answer, or with
// `full` the whole of it, decoded and its digest taken.
class Check final : public update::Recipient {
 public:
  Check(const Object& object, bool full) : object_(object), full_(full) {}

  Request request() {
    received_ = 0;
    length_.reset();
    digest_.reset();
    if (object_.whole) unpacker_ = std::make_unique<Unpacker>(object_.whole->size);
    // Room for a server's error page too, so that a 404 is told as such; a longer object than
    // listed is found by its length.
    std::uint64_t limit = std::max<std::uint64_t>(object_.size + 1, kRoomForErrors);
    if (full_ || object_.size == 0) return Request{.path = object_.path, .limit = limit};
    return Request{.path = object_.path, .limit = limit, .from = object_.size - 1};
  }

  Result<> body(const Reply& reply, std::string_view piece) override {
    if (!length_) length_ = reply.status == 206 ? range_total(reply.content_range) : reply.length;
    received_ += piece.size();
    if (!full_) return {};
    if (!object_.whole) {
      digest_.update(piece);
      return {};
    }
    auto fed = unpacker_->feed(piece, [&](std::string_view out) -> Result<> {
      digest_.update(out);
      return {};
    });
    if (!fed) return fail(std::move(fed.error()).context(object_.path));
    return {};
  }

  void ended(Exchange exchange) override { ended_ = std::move(exchange); }

  // The exchange that ended, once; nothing while it runs.
  std::optional<Exchange> take() { return std::exchange(ended_, std::nullopt); }

  // The object's problem, once its exchange ended well.
  std::optional<std::string> problem() {
    // An empty answer to a request without a range has no body to tell its length by.
    std::uint64_t length = length_.value_or(received_);
    if (length != object_.size)
      return object_.path + ": " + std::to_string(length) + " bytes, the manifest lists " +
             std::to_string(object_.size);
    if (!full_) return std::nullopt;
    if (!object_.whole)
      return digest_.hex() == object_.sha256
                 ? std::nullopt
                 : std::optional(object_.path + ": other bytes than the manifest lists");
    if (auto whole = unpacker_->finish(); !whole)
      return std::move(whole.error()).context(object_.path).text();
    if (unpacker_->decoded() != object_.whole->size || digest_.hex() != object_.whole->sha256)
      return object_.path + ": decodes to other content than the manifest lists";
    return std::nullopt;
  }

  const Object& object() const { return object_; }

 private:
  Object object_;
  bool full_;
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> length_;
  Sha256 digest_;
  std::unique_ptr<Unpacker> unpacker_;
  std::optional<Exchange> ended_;
};

// The release's base below a download URL: "<download URL>/macos".
std::string release_base(const std::string& download_url) {
  std::string base = download_url;
  while (base.ends_with('/')) base.pop_back();
  return base + "/" + std::string(kPlatform);
}

// The manifest and its signature, from the release folder or from the server.
Result<std::pair<std::string, std::string>> manifest_to_check(const std::string& base,
                                                              const Hosted& options) {
  if (options.local) {
    auto text = read_file(*options.local / kManifestFile);
    if (!text) return fail(std::move(text.error()).context((*options.local / kManifestFile).string()));
    auto sig = read_file(*options.local / kSignatureFile);
    if (!sig) return fail(std::move(sig.error()).context((*options.local / kSignatureFile).string()));
    return std::pair{std::move(*text), std::move(*sig)};
  }
  Server server(base, options.extra_roots);
  auto text = server.get(kManifestFile, kManifestLimit);
  if (!text) return fail(std::move(text.error()));
  auto sig = server.get(kSignatureFile, kSignatureLimit);
  if (!sig) return fail(std::move(sig.error()));
  return std::pair{std::move(*text), std::move(*sig)};
}

}  // namespace

std::vector<std::string> verify_hosted(std::span<const PublicKey> keys, const std::string& download_url,
                                       const Hosted& options) {
  return check_hosted(keys, download_url, options).problems;
}

HostedCheck check_hosted(std::span<const PublicKey> keys, const std::string& download_url,
                         const Hosted& options) {
  std::string base = release_base(download_url);
  auto texts = manifest_to_check(base, options);
  if (!texts) return {{texts.error().text()}, {}};
  auto manifest = Manifest::verified(texts->first, texts->second, keys);
  if (!manifest) {
    if (options.local)
      return {{refusal(*options.local, texts->first, texts->second, keys, manifest.error())}, {}};
    return {{manifest.error().text()}, {}};
  }

  if (options.checked && !options.local) {
    auto text = read_file(*options.checked / kManifestFile);
    auto sig = read_file(*options.checked / kSignatureFile);
    if (text && sig && *text == texts->first && *sig == texts->second) return {{}, std::move(*manifest)};
  }

  std::vector<std::string> problems;
  std::vector<Object> objects = objects_of(*manifest, problems);
  std::vector<std::unique_ptr<Check>> checks;
  for (const Object& o : objects) checks.push_back(std::make_unique<Check>(o, options.full));
  // Probes bring a byte each: any byte at all in a window is progress.
  Timing timing;
  if (!options.full) timing.stall_floor = 1;
  Http http(options.extra_roots, timing);
  std::deque<std::pair<Check*, int>> waiting;  // with the tries made
  for (auto& c : checks) waiting.emplace_back(c.get(), 0);
  std::vector<std::pair<Check*, int>> running;
  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && running.size() < kChecksAtOnce) {
      auto [check, tries] = waiting.front();
      waiting.pop_front();
      if (auto started = http.start(base, check->request(), *check); !started) {
        problems.push_back(started.error().text());
        continue;
      }
      running.emplace_back(check, tries + 1);
    }
    http.run(std::chrono::milliseconds(200));
    for (auto it = running.begin(); it != running.end();) {
      auto exchange = it->first->take();
      if (!exchange) {
        ++it;
        continue;
      }
      // A failure that may pass is tried twice more, as a launcher would.
      if (!exchange->result && exchange->transient() && it->second < 1 + update::kRetries)
        waiting.emplace_back(*it);
      // Its last byte lies beyond its end.
      else if (!exchange->result && exchange->status == 416)
        problems.push_back(it->first->object().path + ": shorter than the " +
                           std::to_string(it->first->object().size) + " bytes the manifest lists");
      else if (!exchange->result) problems.push_back(exchange->result.error().text());
      else if (auto problem = it->first->problem()) problems.push_back(std::move(*problem));
      it = running.erase(it);
    }
  }
  std::sort(problems.begin(), problems.end());
  return {std::move(problems), std::move(*manifest)};
}

std::optional<Manifest> release_before(std::span<const PublicKey> keys, const std::string& download_url,
                                       const Hosted& options, const Manifest& checked) {
  if (!options.local) return std::nullopt;
  std::uint64_t serial = checked.serial.value_or(0);
  // What players hold until this release goes up: the server's, when it serves an older one.
  Hosted there = options;
  there.local.reset();
  if (auto texts = manifest_to_check(release_base(download_url), there))
    if (auto served = Manifest::verified(texts->first, texts->second, keys);
        served && served->serial.value_or(0) < serial)
      return std::move(*served);
  auto recorded = recent_releases(*options.local, serial, 1);
  if (!recorded || recorded->empty()) return std::nullopt;
  return std::move(recorded->front().manifest);
}

}  // namespace publish
