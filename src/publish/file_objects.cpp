#include "publish/file_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "publish/compress.h"
#include "publish/history.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/release_layout.h"
#include "update/stamp.h"

namespace fs = std::filesystem;

namespace publish {

using update::kObjectsDir;
using update::object_path;
using update::Patch;
using update::patch_object_path;
using update::sha256_of;

namespace {

// The digest of the client file of `item`, from one read. A file whose size or modification
// time moved while it was read, or whose size is no longer the one the scan saw, is refused: it
// is being written.
Result<std::string> digest_of(const Item& item) {
  Fd fd(::open(item.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail_os(errno);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return fail_os(errno);
  update::Sha256 digest;
  std::vector<char> buffer(std::clamp<std::uint64_t>(item.size + 1, 64 << 10, update::kReadBuffer));
  std::uint64_t read = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_os(errno);
    if (n == 0) break;
    digest.update({buffer.data(), static_cast<size_t>(n)});
    read += static_cast<std::uint64_t>(n);
    if (read > item.size) return fail(std::string(kChangedWhileRead));
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return fail_os(errno);
  update::Stamp first = update::stamp_of(before), last = update::stamp_of(after);
  if (read != item.size || first.size != last.size || first.mtime_ns != last.mtime_ns)
    return fail(std::string(kChangedWhileRead));
  return digest.hex();
}

// Whether the object `object` decodes to the content of `item`. False for bytes that do not (a
// crash's or a disk's doing); an error only when it cannot be read.
Result<bool> holds_content(const fs::path& object, const Item& item) {
  auto decoded = decoded_digest(object, item.size);
  if (!decoded) {
    if (decoded.error().code() != 0) return fail(std::move(decoded.error()));
    return false;
  }
  return decoded->first == item.sha256 && decoded->second == item.size;
}

}  // namespace

Result<> Publisher::file(Item& item) const {
  auto placed = item.source.empty() ? recorded_object(item) : client_object(item);
  if (!placed) return placed;
  std::string shown = object_path(kObjectsDir, item.sha256);
  std::error_code ec;
  item.packed = fs::file_size(options_.to / shown, ec);
  if (ec) return fail(Error::os(ec).context(shown));
  if (previous_ && previous_->files.contains(item.name)) {
    if (previous_->files.at(item.name).sha256 != item.sha256) return make_patches(item);
    keep_patches(item);
  }
  return {};
}

// The object of a client file: the one that stands whole at the name of its digest, or one
// compressed from the file, whose bytes must be those hashed.
Result<> Publisher::client_object(Item& item) const {
  auto digest = digest_of(item);
  if (!digest) return fail(std::move(digest.error()).context(item.name));
  item.sha256 = *digest;
  std::string shown = object_path(kObjectsDir, item.sha256);
  fs::path object = options_.to / shown;
  Standing standing = Standing::Keep;
  std::error_code ec;
  if (fs::exists(object, ec)) {
    auto whole = holds_content(object, item);
    if (!whole) return fail(std::move(whole.error()).context(shown));
    if (*whole) {
      item.reused = true;
      return {};
    }
    // Bytes that do not hold what their name says serve no launcher: each that asks for them
    // fails. They are replaced by the content in one step.
    standing = Standing::Replace;
  }
  auto written =
      compress(item.source, object, options_.level, workers_, Content{item.sha256, item.size}, standing);
  if (!written) return fail(std::move(written.error()).context(item.name));
  // Not written: another file of the same content has just made it.
  item.reused = !*written;
  item.remade = standing == Standing::Replace;
  return {};
}

// The object of a file of a recorded release, which nothing can make again: it must stand
// whole.
Result<> Publisher::recorded_object(Item& item) const {
  std::string shown = object_path(kObjectsDir, item.sha256);
  auto whole = holds_content(options_.to / shown, item);
  if (!whole) return fail(std::move(whole.error()).context(shown));
  if (!*whole) return fail(Error("decodes to other content than its name says").context(shown));
  item.reused = true;
  return {};
}

// The earlier content of digest `from`, decoded from its object; none when that object does
// not hold it (no patch can start from it then).
Result<std::optional<MappedFile>> Publisher::earlier(const std::string& from) const {
  auto content = earlier_content(options_.to, from);
  if (content) return std::optional<MappedFile>(std::move(*content));
  if (content.error().code() != 0) return fail(std::move(content.error()));
  return std::optional<MappedFile>();
}

// The patches of one changed file, from each of its earlier contents the folder holds.
Result<> Publisher::make_patches(Item& item) const {
  // A recorded file's own content, decoded from its object once a patch needs it.
  std::optional<MappedFile> source;
  const Content content{item.sha256, item.size};
  for (const std::string& from :
       earlier_contents(*previous_, item.name, item.sha256, options_.patch_history)) {
    if (!holds_object(options_.to, from)) continue;
    std::string shown = patch_object_path(kObjectsDir, from, item.sha256);
    fs::path target = options_.to / shown;
    std::optional<MappedFile> prefix;
    Standing standing = Standing::Keep;
    std::error_code ec;
    if (fs::exists(target, ec)) {
      // Made for this very pair by an earlier run; one that does not lead to the content (a
      // crash's or a disk's doing) is made again.
      auto got = earlier(from);
      if (!got) return fail(std::move(got.error()));
      if (!*got) continue;
      prefix = std::move(*got);
      auto decoded = decoded_digest(target, item.size, prefix->bytes());
      if (!decoded && decoded.error().code() != 0) return fail(std::move(decoded.error()).context(shown));
      if (!decoded || decoded->first != item.sha256 || decoded->second != item.size)
        standing = Standing::Replace;
    }
    bool made = false;
    if (!prefix || standing == Standing::Replace) {
      if (!prefix) {
        auto got = earlier(from);
        if (!got) return fail(std::move(got.error()));
        if (!*got) continue;
        prefix = std::move(*got);
      }
      Result<bool> written = false;
      if (item.source.empty()) {
        if (!source) {
          std::string object = object_path(kObjectsDir, item.sha256);
          auto decoded = decoded_content(options_.to / object, object, item.sha256);
          if (!decoded) return fail(std::move(decoded.error()));
          source = std::move(*decoded);
        }
        written =
            make_patch_of_bytes(prefix->bytes(), source->bytes(), target, options_.level, content, standing);
      } else {
        written = make_patch(prefix->bytes(), item.source, target, options_.level, content, standing);
      }
      if (!written) return fail(std::move(written.error()).context(item.name));
      made = *written;
    }
    std::uint64_t size = fs::file_size(target, ec);
    // Gone already: the same patch, made for a file of the same content, was not worth it.
    if (ec == std::errc::no_such_file_or_directory) continue;
    if (ec) return fail(Error::os(ec).context(shown));
    // Not worth its place: a launcher would save too little over the whole file. Only a patch
    // made just now goes: one that stood before may be named by an earlier release.
    if (size * 2 >= item.packed) {
      if (made && standing == Standing::Keep) fs::remove(target, ec);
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
void Publisher::keep_patches(Item& item) const {
  auto listed = previous_->patches.find(item.name);
  if (listed == previous_->patches.end()) return;
  for (const Patch& p : listed->second) {
    std::error_code ec;
    if (item.patches.size() < options_.patch_history &&
        fs::exists(options_.to / patch_object_path(kObjectsDir, p.from, item.sha256), ec))
      item.patches.push_back(p);
  }
}

}  // namespace publish
