// The writer of the manifest's JSON form: `Manifest::text`, which follows the rows of
// manifest_members.h. The publisher's; it never fails.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "update/manifest.h"
#include "update/manifest_members.h"

namespace update {

namespace {

using json = nlohmann::json;
using manifest_members::Files;
using manifest_members::kRows;
using manifest_members::Patches;

// A record as JSON, by its rows: every member but an optional one that is absent, and but the
// patch lists that hold nothing.
json record_json(const auto& record, const auto& members);

json patches_json(const Patches& patches) {
  json out = json::object();
  for (const auto& [name, list] : patches) {
    if (list.empty()) continue;
    json each = json::array();
    for (const Patch& p : list) each.push_back(record_json(p, kRows<Patch>));
    out[name] = std::move(each);
  }
  return out;
}

json record_json(const auto& record, const auto& members) {
  json out = json::object();
  for (const auto& m : members) {
    std::visit(
        [&](auto field) {
          const auto& value = record.*field;
          using Value = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Value, Files>) {
            json listed = json::object();
            for (const auto& [name, entry] : value) listed[name] = record_json(entry, kRows<Entry>);
            out[m.name] = std::move(listed);
          } else if constexpr (std::is_same_v<Value, Patches>) {
            out[m.name] = patches_json(value);
          } else if constexpr (std::is_same_v<Value, std::optional<std::uint64_t>> ||
                               std::is_same_v<Value, std::optional<std::string>>) {
            if (value) out[m.name] = *value;
          } else {
            out[m.name] = value;
          }
        },
        m.field);
  }
  return out;
}

}  // namespace

std::string Manifest::text() const { return record_json(*this, kRows<Manifest>).dump(); }

}  // namespace update
