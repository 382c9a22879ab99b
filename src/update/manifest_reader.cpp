// The strict reader of the manifest's JSON form: `Manifest::parse`, which follows the rows of
// manifest_members.h. It runs on whichever thread reads a manifest; its refusals name the
// line and column, in the words of the JSON reader.
#include <bitset>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "update/manifest.h"
#include "update/manifest_members.h"
#include "update/path_rule.h"
#include "update/release_layout.h"

namespace update {

namespace {

using json = nlohmann::json;
using manifest_members::kEntryMembers;
using manifest_members::Kind;
using manifest_members::kind_of;
using manifest_members::kManifestMembers;
using manifest_members::kPatchMembers;
using manifest_members::kRows;
using manifest_members::Member;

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

// The most members a record has: the reader's once-only bookkeeping holds that many.
constexpr size_t kMostMembers = 8;
static_assert(std::size(kManifestMembers) <= kMostMembers && std::size(kEntryMembers) <= kMostMembers &&
              std::size(kPatchMembers) <= kMostMembers);

template <class R>
constexpr size_t required_count(std::span<const Member<R>> members) {
  size_t n = 0;
  for (const auto& m : members) n += m.required;
  return n;
}

// The records, as the reader meets them: the three of the table, and the maps and list around
// them.
enum class Record { Manifest, Files, Entry, Patches, PatchList, Patch };

// What the value that starts now must be.
struct Expect {
  enum What {
    Any,        // a member the reader does not know: skipped whole
    Manifest,   // the manifest itself
    Member,     // member `index` of the record on top
    Entry,      // a value of `files`
    PatchList,  // a value of `patches`
    Patch,      // an element of a patch list
  } what = Any;
  size_t index = 0;
};

struct Frame {
  Record record = Record::Manifest;
  bool array = false;
  size_t count = 0;  // elements seen, in the array form
  Expect pending;
  std::bitset<kMostMembers> seen;  // members of a record given so far
  std::string key;                 // the path whose entry or patch list is being read
  Entry entry;
  Patch patch;
  std::vector<Patch> list;
};

// Each record's name in messages.
constexpr const char* record_name(const Manifest*) { return "Manifest"; }
constexpr const char* record_name(const Entry*) { return "Entry"; }
constexpr const char* record_name(const Patch*) { return "Patch"; }

// Builds the manifest from the reader's events, refusing every shape the rows do not allow.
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
      if (holds_number(e))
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
      if (e.what != Expect::Member) return mismatch(e, "string \"" + s + "\"");
      return on_member(e, [&](const auto& m, auto& record) -> bool {
        Kind kind = kind_of(m);
        if (kind != Kind::Text && kind != Kind::OptionalText) return mismatch(e, "string \"" + s + "\"");
        if (m.allowed && !m.allowed(s))
          return fail_at("invalid value: string \"" + s + "\", expected " + m.must_be);
        if (kind == Kind::Text) record.*std::get<1>(m.field) = std::move(s);
        else record.*std::get<3>(m.field) = std::move(s);
        return true;
      });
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
        return field(f, k, kRows<Manifest>);
      case Record::Entry:
        return field(f, k, kRows<Entry>);
      case Record::Patch:
        return field(f, k, kRows<Patch>);
      case Record::Files:
        f.key = std::move(k);
        f.pending = {Expect::Entry};
        return true;
      case Record::Patches:
        f.key = std::move(k);
        f.pending = {Expect::PatchList};
        return true;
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
  // Calls `act` with member `e.index` of the record on top, and the value it fills.
  template <class Act>
  bool on_member(Expect e, Act act) {
    switch (frames_.back().record) {
      case Record::Manifest:
        return act(kRows<Manifest>[e.index], manifest);
      case Record::Entry:
        return act(kRows<Entry>[e.index], frames_.back().entry);
      case Record::Patch:
        return act(kRows<Patch>[e.index], frames_.back().patch);
      default:
        return mismatch(e, "a value");
    }
  }

  // The kind of what `e` expects, for a member; nothing for the rest.
  std::optional<Kind> member_kind(Expect e) {
    if (e.what != Expect::Member) return std::nullopt;
    std::optional<Kind> kind;
    on_member(e, [&](const auto& m, auto&) {
      kind = kind_of(m);
      return true;
    });
    return kind;
  }

  bool holds_number(Expect e) {
    auto kind = member_kind(e);
    return kind == Kind::Number || kind == Kind::OptionalNumber;
  }

  // A member of a record by its name: each may come once; other names are skipped.
  template <class R>
  bool field(Frame& f, const std::string& k, std::span<const Member<R>> members) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (k != members[i].name) continue;
      if (f.seen[i]) return fail_at("duplicate field `" + std::string(members[i].name) + "`");
      f.seen[i] = true;
      f.pending = {Expect::Member, i};
      return true;
    }
    f.pending = {Expect::Any};
    return true;
  }

  // Whether a record has all its required members, and, in the array form, no more.
  template <class R>
  bool whole(const Frame& f) {
    auto members = kRows<R>;
    size_t required = required_count(members);
    if (f.array && f.count != required)
      return fail_at("invalid length " + std::to_string(f.count) + ", expected struct " +
                     record_name(static_cast<const R*>(nullptr)) + " with " + std::to_string(required) +
                     (required == 1 ? " element" : " elements"));
    for (size_t i = 0; i < members.size(); ++i)
      if (members[i].required && !f.seen[i])
        return fail_at("missing field `" + std::string(members[i].name) + "`");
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

  const char* expected(Expect e) {
    // By what is expected, and for a member by its kind (the order of Kind).
    constexpr const char* kOf[] = {"a value",      "struct Manifest", nullptr,
                                   "struct Entry", "a sequence",      "struct Patch"};
    constexpr const char* kOfKind[] = {"u64", "a string", "u64", "a string", "a map", "a map"};
    return e.what == Expect::Member ? kOfKind[static_cast<int>(*member_kind(e))] : kOf[e.what];
  }

  bool mismatch(Expect e, const std::string& got) {
    if (e.what == Expect::Any) return true;
    return fail_at("invalid type: " + got + ", expected " + expected(e));
  }

  // What the value now starting must be, as decided by the record around it.
  Expect next_expectation() {
    if (frames_.empty()) return {Expect::Manifest};
    Frame& f = frames_.back();
    if (!f.array) return std::exchange(f.pending, Expect{});
    size_t index = f.count++;
    switch (f.record) {
      case Record::Manifest:
        return positional(f, index, kRows<Manifest>);
      case Record::Entry:
        return positional(f, index, kRows<Entry>);
      case Record::Patch:
        return positional(f, index, kRows<Patch>);
      case Record::PatchList:
        return {Expect::Patch};
      default:
        return {Expect::Any};
    }
  }

  // Element `index` of a record in the array form: its required members, in the order of the rows.
  template <class R>
  Expect positional(Frame& f, size_t index, std::span<const Member<R>> members) {
    for (size_t i = 0; i < members.size(); ++i) {
      if (!members[i].required) continue;
      if (index-- > 0) continue;
      f.seen[i] = true;
      return {Expect::Member, i};
    }
    return {Expect::Any};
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
      if (e.what != Expect::Member) return mismatch(e, describe("integer", std::to_string(n)));
      return on_member(e, [&](const auto& m, auto& record) -> bool {
        Kind kind = kind_of(m);
        if (kind == Kind::Number) record.*std::get<0>(m.field) = n;
        else if (kind == Kind::OptionalNumber) record.*std::get<2>(m.field) = n;
        else return mismatch(e, describe("integer", std::to_string(n)));
        return true;
      });
    });
  }

  bool open(bool array) {
    if (skip_depth_ > 0) {
      ++skip_depth_;
      return true;
    }
    Expect e = next_expectation();
    const char* kind = array ? "sequence" : "map";
    switch (e.what) {
      case Expect::Any:
        skip_depth_ = 1;
        return true;
      case Expect::Manifest:
        push(Record::Manifest, array);
        return true;
      case Expect::Entry: {
        std::string key = std::move(frames_.back().key);
        push(Record::Entry, array).key = std::move(key);
        return true;
      }
      case Expect::PatchList: {
        if (!array) return mismatch(e, kind);
        std::string key = std::move(frames_.back().key);
        push(Record::PatchList, true).key = std::move(key);
        return true;
      }
      case Expect::Patch:
        push(Record::Patch, array);
        return true;
      case Expect::Member:
        break;
    }
    auto member = member_kind(e);
    if (array || (member != Kind::FileMap && member != Kind::PatchMap)) return mismatch(e, kind);
    push(member == Kind::FileMap ? Record::Files : Record::Patches, false);
    return true;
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
        if (!whole<Manifest>(f)) return false;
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
        if (!whole<Patch>(f)) return false;
        frames_.back().list.push_back(std::move(f.patch));
        return true;
      case Record::Entry:
        if (!whole<Entry>(f)) return false;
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

}  // namespace update
