#include "update/verified.h"

#include <bit>
#include <cstring>

#include "files.h"
#include "text.h"
#include "update/digest.h"
#include "update/fields.h"

namespace update {

namespace fs = std::filesystem;

// The file, all numbers little-endian:
//   "drovask-verified", u32 version, u32 flags (1 when a serial is kept, else 0),
//   u64 serial (0 when none is kept), u64 count,
//   count times: u32 path length, the path's bytes, u64 device, u64 inode, u64 size,
//                i64 modification time, i64 status-change time (ns), i64 moment the stamp
//                was taken (ns since the epoch, not below 0), 32 digest bytes,
//   in strictly ascending byte order of the paths,
//   then the SHA-256 of every byte before it.
// A record that fails any of this is not used at all.

namespace {

constexpr std::string_view kMagic = "drovask-verified";
constexpr size_t kHeader = kMagic.size() + 4 + 4 + 8 + 8;
constexpr size_t kFixedPerFile = 4 + 6 * 8 + sizeof(Digest);
constexpr size_t kChecksum = kChecksumSize;
constexpr std::uint32_t kSerialKept = 1;

}  // namespace

std::string VerifiedFiles::encode() const {
  std::string out;
  size_t size = kHeader + kChecksum;
  for (const auto& [path, known] : files_) size += kFixedPerFile + path.size();
  out.reserve(size);
  (void)encode([&](std::string_view piece) -> Result<> {
    out.append(piece);
    return {};
  });
  return out;
}

Result<> VerifiedFiles::encode(const std::function<Result<>(std::string_view)>& append) const {
  constexpr size_t kPiece = size_t{1} << 20;
  Sha256 sum;
  std::string out;
  out.reserve(kPiece + kFixedPerFile + 4096);
  auto hand_on = [&]() -> Result<> {
    sum.update(out);
    auto appended = append(out);
    out.clear();
    return appended;
  };
  out.append(kMagic);
  put_field<std::uint32_t>(out, kVerifiedVersion);
  put_field<std::uint32_t>(out, serial_ ? kSerialKept : 0);
  put_field<std::uint64_t>(out, serial_.value_or(0));
  put_field<std::uint64_t>(out, files_.size());
  for (const auto& [path, known] : files_) {
    put_field<std::uint32_t>(out, static_cast<std::uint32_t>(path.size()));
    out.append(path);
    put_field(out, known.stamp.device);
    put_field(out, known.stamp.inode);
    put_field(out, known.stamp.size);
    put_field(out, known.stamp.mtime_ns);
    put_field(out, known.stamp.ctime_ns);
    put_field(out, known.stamped_ns);
    out.append(reinterpret_cast<const char*>(known.digest.data()), known.digest.size());
    if (out.size() >= kPiece)
      if (auto handed = hand_on(); !handed) return handed;
  }
  if (auto handed = hand_on(); !handed) return handed;
  // Cannot fail for a digest the library offers; an all-zero sum makes the record unreadable.
  Digest last = sum.finish();
  return append(std::string_view(reinterpret_cast<const char*>(last.data()), last.size()));
}

std::optional<VerifiedFiles> VerifiedFiles::decode(std::string_view bytes) {
  if (bytes.size() < kHeader + kChecksum || !bytes.starts_with(kMagic)) return std::nullopt;
  std::string_view body = bytes.substr(0, bytes.size() - kChecksum);
  FieldCursor header(body.substr(kMagic.size()));
  if (header.take<std::uint32_t>() != kVerifiedVersion) return std::nullopt;
  if (!checked_body(bytes)) return std::nullopt;

  VerifiedFiles out;
  auto flags = header.take<std::uint32_t>();
  auto serial = header.take<std::uint64_t>();
  if (flags == kSerialKept) out.serial_ = serial;
  else if (flags != 0 || serial != 0) return std::nullopt;
  auto count = header.take<std::uint64_t>();
  if (count > header.left() / kFixedPerFile) return std::nullopt;
  FieldCursor cursor = header;
  const std::string* previous = nullptr;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string_view path = cursor.piece(cursor.take<std::uint32_t>());
    Known known;
    known.stamp.device = cursor.take<std::uint64_t>();
    known.stamp.inode = cursor.take<std::uint64_t>();
    known.stamp.size = cursor.take<std::uint64_t>();
    known.stamp.mtime_ns = cursor.take<std::int64_t>();
    known.stamp.ctime_ns = cursor.take<std::int64_t>();
    known.stamped_ns = cursor.take<std::int64_t>();
    std::string_view digest = cursor.piece(known.digest.size());
    if (!cursor.ok() || (previous && path <= *previous) || known.stamped_ns < 0) return std::nullopt;
    std::memcpy(known.digest.data(), digest.data(), digest.size());
    previous = &out.files_.emplace_hint(out.files_.end(), path, known)->first;
  }
  if (cursor.left() != 0) return std::nullopt;
  return out;
}

VerifiedFiles VerifiedFiles::read(const fs::path& file) {
  auto bytes = read_regular_file(file, kMaxVerifiedBytes);
  if (!bytes) return {};
  auto record = decode(*bytes);
  return record ? std::move(*record) : VerifiedFiles{};
}

Result<> VerifiedFiles::write(const fs::path& file) {
  auto replaced = replace_file(file, [&](const AppendBytes& append) { return encode(append); });
  if (!replaced) return fail(std::move(replaced.error()).context(path_text(file)));
  changed_ = false;
  return {};
}

std::optional<Digest> VerifiedFiles::trusted(std::string_view path, const struct stat& st) const {
  auto found = files_.find(path);
  if (found == files_.end() || !S_ISREG(st.st_mode)) return std::nullopt;
  Stamp now = stamp_of(st);
  const Known& known = found->second;
  if (now != known.stamp) return std::nullopt;
  std::int64_t old_enough =
      known.stamped_ns - kCoarsestTickNs;  // no overflow: decode refuses a moment below 0
  if (now.mtime_ns >= old_enough || now.ctime_ns >= old_enough) return std::nullopt;
  return known.digest;
}

Result<std::string> VerifiedFiles::digest_of(const fs::path& dir, std::string_view path) const {
  fs::path full = dir / path;
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0)
    if (auto digest = trusted(path, st)) return digest_text(*digest);
  return sha256_of(full);
}

void VerifiedFiles::note(std::string_view path, const Stamp& stamp, std::int64_t stamped_ns,
                         const Digest& digest) {
  Known known{stamp, stamped_ns, digest};
  if (auto found = files_.find(path); found != files_.end()) found->second = known;
  else files_.emplace(path, known);
  // Even when nothing differs: a file hashed again because it was too recent to be trusted
  // now has a later moment, which the next start needs.
  changed_ = true;
}

void VerifiedFiles::note_installed(const fs::path& dir, std::string_view path, std::string_view digest) {
  forget(path);
  struct stat st {};
  auto parsed = parse_digest(digest);
  if (!parsed || ::stat((dir / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (installed_dirs_.empty() || installed_dirs_.back() != dir) installed_dirs_.push_back(dir);
  installed_.push_back(
      {std::string(path), *parsed, stamp_of(st), static_cast<std::uint32_t>(installed_dirs_.size() - 1)});
}

void VerifiedFiles::stamp_installed() {
  for (; !installed_.empty(); installed_.pop_front()) {
    const Installed& done = installed_.front();
    std::int64_t moment = clock_ns();
    struct stat st {};
    if (::stat((installed_dirs_[done.dir] / done.path).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        stamp_of(st) == done.stamp)
      note(done.path, done.stamp, moment, done.digest);
  }
  installed_dirs_.clear();
}

void VerifiedFiles::forget(std::string_view path) {
  auto found = files_.find(path);
  if (found == files_.end()) return;
  files_.erase(found);
  changed_ = true;
}

void VerifiedFiles::keep_serial(std::uint64_t serial) {
  if (serial_ == serial) return;
  serial_ = serial;
  changed_ = true;
}

}  // namespace update
