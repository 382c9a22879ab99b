#include "update/switch_journal.h"

#include "files.h"
#include "update/digest.h"
#include "update/fields.h"
#include "update/path_rule.h"

namespace update {

namespace fs = std::filesystem;

// The journal, all numbers little-endian:
//   "drovask-switch", u32 version, u32 flags (1 when a serial is kept), u64 serial,
//   the release's signature (u32 length, 0 or 64, and its bytes),
//   u64 count of files taken away, each a text (u32 length and the bytes),
//   u64 count of folders taken away when empty, each a text,
//   u64 count of the player's things moved aside, each two texts (from, to),
//   u64 count of moves, each the name's text, the digest's text, u32 depth and u8 (1 when the
//   file at the name is set aside first),
//   then the SHA-256 of every byte before it.
// In the order the pass does them. Version 1, of launchers that overwrote and unlinked in place,
// has no things moved aside and no u8 of a move; it is read, and completed forward.

namespace {

constexpr std::string_view kMagic = "drovask-switch";
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kVersionInPlace = 1;
constexpr std::uint32_t kSerialKept = 1;

}  // namespace

Result<> write_journal(const fs::path& file, const Switch& plan) {
  return replace_file(file, [&](const AppendBytes& append) -> Result<> {
    constexpr size_t kPiece = size_t{1} << 20;
    Sha256 sum;
    std::string out;
    auto hand_on = [&]() -> Result<> {
      sum.update(out);
      auto appended = append(out);
      out.clear();
      return appended;
    };
    auto full = [&] { return out.size() >= kPiece ? hand_on() : Result<>(); };
    out.append(kMagic);
    put_field<std::uint32_t>(out, kVersion);
    put_field<std::uint32_t>(out, plan.serial ? kSerialKept : 0);
    put_field<std::uint64_t>(out, plan.serial.value_or(0));
    put_text(out, plan.release);
    for (const auto* list : {&plan.removed, &plan.folders}) {
      put_field<std::uint64_t>(out, list->size());
      for (const auto& name : *list) {
        put_text(out, name);
        if (auto handed = full(); !handed) return handed;
      }
    }
    put_field<std::uint64_t>(out, plan.asides.size());
    for (const auto& aside : plan.asides) {
      put_text(out, aside.from);
      put_text(out, aside.to);
      if (auto handed = full(); !handed) return handed;
    }
    put_field<std::uint64_t>(out, plan.moves.size());
    for (const auto& move : plan.moves) {
      put_text(out, move.name);
      put_text(out, move.sha256);
      put_field<std::uint32_t>(out, move.depth);
      put_field<std::uint8_t>(out, move.replaces ? 1 : 0);
      if (auto handed = full(); !handed) return handed;
    }
    if (auto handed = hand_on(); !handed) return handed;
    Digest last = sum.finish();
    return append(std::string_view(reinterpret_cast<const char*>(last.data()), last.size()));
  });
}

std::optional<Switch> read_journal(std::string_view bytes) {
  auto body = checked_body(bytes);
  if (!body || !body->starts_with(kMagic)) return std::nullopt;
  FieldCursor cursor(body->substr(kMagic.size()));
  auto version = cursor.take<std::uint32_t>();
  if (version != kVersion && version != kVersionInPlace) return std::nullopt;
  Switch plan;
  plan.undoable = version == kVersion;
  auto flags = cursor.take<std::uint32_t>();
  auto serial = cursor.take<std::uint64_t>();
  if (flags == kSerialKept) plan.serial = serial;
  plan.release = cursor.text();
  // Only names that a manifest may list are ever acted on: a journal that says otherwise is no
  // journal of ours.
  bool names_allowed = true;
  for (auto* list : {&plan.removed, &plan.folders}) {
    auto count = cursor.take<std::uint64_t>();
    for (std::uint64_t i = 0; i < count && cursor.ok(); ++i)
      names_allowed = path_allowed(list->emplace_back(cursor.text())) && names_allowed;
  }
  if (version == kVersion) {
    auto count = cursor.take<std::uint64_t>();
    for (std::uint64_t i = 0; i < count && cursor.ok(); ++i) {
      auto& aside = plan.asides.emplace_back();
      aside.from = cursor.text();
      aside.to = cursor.text();
      names_allowed = names_allowed && path_allowed(aside.from) && path_allowed(aside.to);
    }
  }
  auto count = cursor.take<std::uint64_t>();
  for (std::uint64_t i = 0; i < count && cursor.ok(); ++i) {
    Switch::Move move;
    move.name = cursor.text();
    move.sha256 = cursor.text();
    move.depth = cursor.take<std::uint32_t>();
    if (version == kVersion) move.replaces = cursor.take<std::uint8_t>() == 1;
    names_allowed = names_allowed && path_allowed(move.name) && parse_digest(move.sha256).has_value();
    plan.moves.push_back(move);
  }
  if (!cursor.ok() || cursor.left() != 0 || !names_allowed) return std::nullopt;
  return plan;
}

}  // namespace update
