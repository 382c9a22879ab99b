// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The manifest's JSON form: its records' members in one table, which the reader
// (manifest_reader.cpp) and the writer (manifest_writer.cpp) both follow. Only those two include
// it. A table and its lookups, all constant: nothing here fails.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/manifest.h"

namespace update::manifest_members {

// The manifest's records, one row a member: its name, whether it must be there, and the field
// it fills (whose type is its kind). A new member is one row here and one field of its struct;
// the reader and the writer follow the rows.
//
// The reader is strict because the manifest is signed: what it cannot read exactly as the
// publisher wrote it, the launcher installs nothing from. A member of the wrong kind, one given
// twice or a required one missing refuses the manifest; a name it does not know is skipped
// whole, so that a later publisher may add members that older launchers pass over. A record
// may also come as an array of its required members, in the order of the rows.
using Files = std::map<std::string, Entry>;
using Patches = std::map<std::string, std::vector<Patch>>;

template <class R>
struct Member {
  using Field = std::variant<std::uint64_t R::*, std::string R::*, std::optional<std::uint64_t> R::*,
                             std::optional<std::string> R::*, Files R::*, Patches R::*>;
  std::string_view name;
  bool required;
  Field field;
  // A text member's own rule, and what the value must be when it breaks it.
  bool (*allowed)(std::string_view) = nullptr;
  const char* must_be = nullptr;
};

inline constexpr Member<Manifest> kManifestMembers[] = {
    {"files", true, &Manifest::files},
    {"serial", false, &Manifest::serial},
    {"patches", false, &Manifest::patches},
    {"objects", false, &Manifest::objects, objects_folder_allowed, "a relative folder"},
};
inline constexpr Member<Entry> kEntryMembers[] = {
    {"size", true, &Entry::size},
    {"sha256", true, &Entry::sha256},
    {"packed", true, &Entry::packed},
};
inline constexpr Member<Patch> kPatchMembers[] = {
    {"from", true, &Patch::from},
    {"sha256", true, &Patch::sha256},
    {"size", true, &Patch::size},
};

// What a member holds, by the alternative of its field.
enum class Kind { Number, Text, OptionalNumber, OptionalText, FileMap, PatchMap };

template <class R>
constexpr Kind kind_of(const Member<R>& m) {
  return static_cast<Kind>(m.field.index());
}

// The rows of each record.
constexpr std::span<const Member<Manifest>> rows(const Manifest*) { return kManifestMembers; }
constexpr std::span<const Member<Entry>> rows(const Entry*) { return kEntryMembers; }
constexpr std::span<const Member<Patch>> rows(const Patch*) { return kPatchMembers; }
template <class R>
inline constexpr auto kRows = rows(static_cast<const R*>(nullptr));

}  // namespace update::manifest_members
