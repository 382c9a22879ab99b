#include "update/manifest.h"

#include <sodium.h>

#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "update/path_rule.h"
#include "update/release_layout.h"

namespace update {

namespace {

using json = nlohmann::json;

// Walks the text for the JSON reader and remembers how far it has read, so that errors found
// by the handler can name a line and column like the reader's own do.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// A value's JSON kind and text, for messages like "invalid type: string "x", expected u64".
std::string describe(std::string_view kind, std::string_view shown = {}) {
  std::string out(kind);
  if (!shown.empty()) out += std::string(" `") + std::string(shown) + "`";
  return out;
}

enum class Expect {
  Manifest,
  Files,
  Entry,
  Size,
  Sha256,
  Packed,  // the files
  Serial,
  Patches,
  PatchList,
  Patch,
  From,
  PatchSha256,
  PatchSize,
  Objects,  // the optional members
  Any
};
enum class Record { Manifest, Files, Entry, Patches, PatchList, Patch };

struct Frame {
  Record record = Record::Manifest;
  bool array = false;
  size_t count = 0;  // elements seen, in the array form
  Expect pending = Expect::Any;
  // Required or once-only members seen: files, serial, patches, objects / size, sha256, packed /
  // from, sha256, size.
  bool seen[4] = {false, false, false, false};
  std::string key;  // the path whose entry or patch list is being read
  Entry entry;
  Patch patch;
  std::vector<Patch> list;
};

constexpr const char* kEntryFields[] = {"size", "sha256", "packed"};
constexpr const char* kPatchFields[] = {"from", "sha256", "size"};
constexpr const char* kManifestFields[] = {"files", "serial", "patches", "objects"};

// Builds the manifest from the reader's events, refusing every shape the format does not allow.
class ManifestReader {
 public:
  ManifestReader(const char* begin, const char** furthest) : begin_(begin), furthest_(furthest) {}

  Manifest manifest;
  std::optional<std::string> error;

  bool null() { return scalar(describe("null")); }
  bool boolean(bool b) { return scalar(describe("boolean", b ? "true" : "false")); }
  bool number_integer(json::number_integer_t n) {
    // Only "-0" arrives here with a value a u64 can hold.
    if (n == 0) return number(0);
    return take_value([&](Expect e) -> bool {
      if (e == Expect::Size || e == Expect::Packed || e == Expect::Serial || e == Expect::PatchSize)
        return fail_at("invalid value: " + describe("integer", std::to_string(n)) + ", expected u64");
      return mismatch(e, describe("integer", std::to_string(n)));
    });
  }
  bool number_unsigned(json::number_unsigned_t n) { return number(n); }
  bool number_float(json::number_float_t, const std::string& text) {
    return scalar(describe("floating point", text));
  }
  bool string(std::string& s) {
    return take_value([&](Expect e) -> bool {
      // A string at the top has no frame: only the members below may look at theirs.
      if (e != Expect::Sha256 && e != Expect::From && e != Expect::PatchSha256 && e != Expect::Objects)
        return mismatch(e, "string \"" + s + "\"");
      if (e == Expect::Objects) {
        if (!objects_folder_allowed(s))
          return fail_at("invalid value: string \"" + s + "\", expected a relative folder");
        manifest.objects = std::move(s);
        return true;
      }
      Frame& f = frames_.back();
      if (e == Expect::Sha256) f.entry.sha256 = std::move(s);
      else if (e == Expect::From) f.patch.from = std::move(s);
      else f.patch.sha256 = std::move(s);
      return true;
    });
  }
  bool binary(json::binary_t&) { return scalar("bytes"); }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }

  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    Frame& f = frames_.back();
    switch (f.record) {
      case Record::Manifest:
        return field(f, k, kManifestFields,
                     {Expect::Files, Expect::Serial, Expect::Patches, Expect::Objects});
      case Record::Files:
        f.key = std::move(k);
        f.pending = Expect::Entry;
        return true;
      case Record::Patches:
        f.key = std::move(k);
        f.pending = Expect::PatchList;
        return true;
      case Record::Entry:
        return field(f, k, kEntryFields, {Expect::Size, Expect::Sha256, Expect::Packed});
      case Record::Patch:
        return field(f, k, kPatchFields, {Expect::From, Expect::PatchSha256, Expect::PatchSize});
      case Record::PatchList:
        break;
    }
    return true;
  }

  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // Drop the reader's "[json.exception.parse_error.101] " prefix; keep its position.
    std::string what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception") && end != std::string::npos)
      what.erase(0, end + 2);
    error = std::move(what);
    return false;
  }

  bool done() const { return finished_; }

 private:
  // A member of a record with N named members: each may come once; other names are skipped.
  template <size_t N>
  bool field(Frame& f, const std::string& k, const char* const (&names)[N], const Expect (&expects)[N]) {
    for (size_t i = 0; i < N; ++i) {
      if (k == names[i]) {
        if (f.seen[i]) return fail_at(std::string("duplicate field `") + names[i] + "`");
        f.seen[i] = true;
        f.pending = expects[i];
        return true;
      }
    }
    f.pending = Expect::Any;
    return true;
  }

  // Whether a record of three members has all of them, and no more in the array form.
  bool whole(const Frame& f, const char* type, const char* const (&names)[3]) {
    if (f.array && f.count != 3)
      return fail_at("invalid length " + std::to_string(f.count) + ", expected struct " + type +
                     " with 3 elements");
    for (int i = 0; i < 3; ++i)
      if (!f.seen[i]) return fail_at(std::string("missing field `") + names[i] + "`");
    return true;
  }

  bool fail_at(std::string message) {
    size_t line = 1, column = 0;
    for (const char* p = begin_; p < *furthest_; ++p) {
      if (*p == '\n') ++line, column = 0;
      else ++column;
    }
    error = message + " at line " + std::to_string(line) + " column " + std::to_string(column);
    return false;
  }

  static const char* expected(Expect e) {
    switch (e) {
      case Expect::Manifest:
        return "struct Manifest";
      case Expect::Files:
      case Expect::Patches:
        return "a map";
      case Expect::Entry:
        return "struct Entry";
      case Expect::Size:
      case Expect::Packed:
      case Expect::Serial:
      case Expect::PatchSize:
        return "u64";
      case Expect::Sha256:
      case Expect::From:
      case Expect::PatchSha256:
      case Expect::Objects:
        return "a string";
      case Expect::PatchList:
        return "a sequence";
      case Expect::Patch:
        return "struct Patch";
      case Expect::Any:
        break;
    }
    return "a value";
  }

  bool mismatch(Expect e, const std::string& got) {
    if (e == Expect::Any) return true;
    return fail_at("invalid type: " + got + ", expected " + expected(e));
  }

  // What the value now starting must be, as decided by the record around it.
  Expect next_expectation() {
    if (frames_.empty()) return Expect::Manifest;
    Frame& f = frames_.back();
    if (!f.array) {
      Expect e = f.pending;
      f.pending = Expect::Any;
      return e;
    }
    size_t index = f.count++;
    if (f.record == Record::Manifest) {
      if (index != 0) return Expect::Any;
      f.seen[0] = true;
      return Expect::Files;
    }
    if (f.record == Record::Entry && index < 3) {
      f.seen[index] = true;
      return static_cast<Expect>(static_cast<int>(Expect::Size) + index);
    }
    if (f.record == Record::Patch && index < 3) {
      f.seen[index] = true;
      return static_cast<Expect>(static_cast<int>(Expect::From) + index);
    }
    if (f.record == Record::PatchList) return Expect::Patch;
    return Expect::Any;
  }

  template <class Handle>
  bool take_value(Handle handle) {
    if (skip_depth_ > 0) return true;
    return handle(next_expectation());
  }

  bool scalar(const std::string& got) {
    return take_value([&](Expect e) { return mismatch(e, got); });
  }

  bool number(std::uint64_t n) {
    return take_value([&](Expect e) -> bool {
      if (e == Expect::Size) frames_.back().entry.size = n;
      else if (e == Expect::Packed) frames_.back().entry.packed = n;
      else if (e == Expect::PatchSize) frames_.back().patch.size = n;
      else if (e == Expect::Serial) manifest.serial = n;
      else return mismatch(e, describe("integer", std::to_string(n)));
      return true;
    });
  }

  bool open(bool array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Expect e = next_expectation();
    const char* kind = array ? "sequence" : "map";
    switch (e) {
      case Expect::Any:
        skip_depth_ = 1;
        return true;
      case Expect::Manifest:
        push(Record::Manifest, array);
        return true;
      case Expect::Files:
        if (array) return mismatch(e, kind);
        push(Record::Files, false);
        return true;
      case Expect::Entry: {
        std::string key = std::move(frames_.back().key);
        push(Record::Entry, array).key = std::move(key);
        return true;
      }
      case Expect::Patches:
        if (array) return mismatch(e, kind);
        push(Record::Patches, false);
        return true;
      case Expect::PatchList: {
        if (!array) return mismatch(e, kind);
        std::string key = std::move(frames_.back().key);
        push(Record::PatchList, true).key = std::move(key);
        return true;
      }
      case Expect::Patch:
        push(Record::Patch, array);
        return true;
      default:
        return mismatch(e, kind);
    }
  }

  Frame& push(Record record, bool array) {
    Frame& f = frames_.emplace_back();
    f.record = record;
    f.array = array;
    return f;
  }

  bool close() {
    if (skip_depth_ > 0) {
      --skip_depth_;
      return true;
    }
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    switch (f.record) {
      case Record::Manifest:
        if (f.array && f.count != 1)
          return fail_at("invalid length " + std::to_string(f.count) +
                         ", expected struct Manifest with 1 element");
        if (!f.seen[0]) return fail_at("missing field `files`");
        if (manifest.objects)
          for (auto& [name, entry] : manifest.files) entry.objects = *manifest.objects;
        finished_ = true;
        return true;
      case Record::Files:
      case Record::Patches:
        return true;
      case Record::PatchList:
        // A path given twice keeps its later list, as `files` keeps its later entry.
        manifest.patches.insert_or_assign(std::move(f.key), std::move(f.list));
        return true;
      case Record::Patch:
        if (!whole(f, "Patch", kPatchFields)) return false;
        frames_.back().list.push_back(std::move(f.patch));
        return true;
      case Record::Entry:
        if (!whole(f, "Entry", kEntryFields)) return false;
        // A path given twice keeps its later entry.
        manifest.files.insert_or_assign(std::move(f.key), std::move(f.entry));
        return true;
    }
    return true;
  }

  const char* begin_;
  const char** furthest_;
  std::vector<Frame> frames_;
  int skip_depth_ = 0;
  bool finished_ = false;
};

}  // namespace

Result<Manifest> Manifest::parse(std::string_view text, Names names) {
  // The reader would skip a byte-order mark by itself; the format has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return fail(Error("expected value at line 1 column 1").context(std::string(kManifestFile)));
  const char* furthest = text.data();
  ManifestReader reader(text.data(), &furthest);
  TrackingIterator first(text.data(), &furthest), last(text.data() + text.size(), &furthest);
  bool ok = json::sax_parse(first, last, &reader);
  // Not JSON of a manifest, though perhaps signed: the player and the publisher see which file
  // it is. A name the manifest lists is refused in its own words below, which name it.
  if (!ok || !reader.done())
    return fail(Error(reader.error.value_or("invalid manifest")).context(std::string(kManifestFile)));
  if (names == Names::Checked) {
    std::vector<std::string_view> listed;
    listed.reserve(reader.manifest.files.size());
    for (const auto& [name, entry] : reader.manifest.files) listed.push_back(name);
    if (auto allowed = check_names(listed); !allowed) return fail(std::move(allowed.error()));
  }
  return std::move(reader.manifest);
}

std::string Manifest::text() const {
  json listed = json::object(), patched = json::object();
  for (const auto& [name, entry] : files)
    listed[name] = {
        {kEntryFields[0], entry.size}, {kEntryFields[1], entry.sha256}, {kEntryFields[2], entry.packed}};
  for (const auto& [name, list] : patches) {
    if (list.empty()) continue;
    json each = json::array();
    for (const Patch& p : list)
      each.push_back({{kPatchFields[0], p.from}, {kPatchFields[1], p.sha256}, {kPatchFields[2], p.size}});
    patched[name] = std::move(each);
  }
  json out = {{kManifestFields[0], std::move(listed)}, {kManifestFields[2], std::move(patched)}};
  if (serial) out[kManifestFields[1]] = *serial;
  if (objects) out[kManifestFields[3]] = *objects;
  return out.dump();
}

const Patch* Manifest::patch_from(std::string_view name, std::string_view from) const {
  auto listed = patches.find(std::string(name));
  if (listed == patches.end()) return nullptr;
  for (const Patch& p : listed->second)
    if (p.from == from) return &p;
  return nullptr;
}

bool objects_folder_allowed(std::string_view folder) {
  if (folder.empty() || folder.size() > 255) return false;
  size_t start = 0;
  for (;;) {
    size_t end = folder.find('/', start);
    std::string_view name = folder.substr(start, end == std::string_view::npos ? end : end - start);
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
            c == '_' || c == '-'))
        return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<Manifest> Manifest::verified(std::string_view manifest, std::string_view signature,
                                    const PublicKey& key) {
  return verified(manifest, signature, std::span<const PublicKey>(&key, 1));
}

Result<Manifest> Manifest::verified(std::string_view manifest, std::string_view signature,
                                    std::span<const PublicKey> keys) {
  // Each key in turn; when none vouches for the manifest, the first key's refusal is told.
  std::optional<Error> first;
  for (const PublicKey& key : keys) {
    auto checked = check_signature(manifest, signature, key);
    if (!checked) {
      if (!first) first = std::move(checked.error());
      continue;
    }
    return parse(manifest);
  }
  return fail(first ? std::move(*first) : Error("no key to check the manifest with"));
}

Result<> check_signature(std::string_view manifest, std::string_view signature, const PublicKey& key) {
  if (sodium_init() < 0) return fail("the signature library cannot start");
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return fail(Error("not a valid Ed25519 public key").context("the launcher's key"));
  if (signature.size() != crypto_sign_BYTES)
    return fail(Error("expected " + std::to_string(crypto_sign_BYTES) + " bytes, got " +
                      std::to_string(signature.size()))
                    .context("the manifest's signature"));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                  reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  key.data()) != 0)
    return fail(Error("Ed25519 verification failed").context(std::string(kSignatureMismatch)));
  return {};
}

}  // namespace update
