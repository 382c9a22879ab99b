/*
 * Adds up what a release makes players download, once for a player with nothing and once for a
 * player on an earlier release, and words both sums as one line. The second sum exists only when
 * an earlier manifest is given, and the wording follows from that.
 */
#include "publish/cost.h"

#include <cstdio>

namespace publish {

using update::Manifest;
using update::Patch;

namespace {

std::string files(size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

}  // namespace

Cost cost_of(const Manifest& release, const Manifest* before) {
  Cost cost;
  if (before) cost.behind = Cost::Behind{.serial = before->serial.value_or(0)};
  for (const auto& [name, entry] : release.files) {
    cost.fresh += entry.packed;
    cost.fresh_files++;
    if (!cost.behind) continue;
    auto held = before->files.find(name);
    if (held != before->files.end() && held->second.sha256 == entry.sha256) continue;
    cost.behind->files++;
    // A file new in this release has no earlier digest to patch from, so it costs its whole packed
    // size, as does a changed file without a patch.
    const Patch* patch =
        held == before->files.end() ? nullptr : release.patch_from(name, held->second.sha256);
    if (patch) cost.behind->patched++;
    cost.behind->bytes += patch ? patch->size : entry.packed;
  }
  return cost;
}

std::string cost_line(const Cost& cost) {
  std::string fresh = shown_size(cost.fresh) + " (" + files(cost.fresh_files) + ")";
  if (!cost.behind) return "a new player downloads " + fresh;
  const Cost::Behind& b = *cost.behind;
  return "a player on serial " + std::to_string(b.serial) + " downloads " + shown_size(b.bytes) + " (" +
         files(b.files) + ", " + std::to_string(b.patched) + " of them by patch); a new player " + fresh;
}

std::string shown_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Dividing stops at the last unit, so huge values stay in TiB. 3145728 bytes start as 3072 KiB
  // and, divided once, show as 3.0 MiB.
  for (; value >= 1024 && unit + 1 < std::size(units); ++unit) value /= 1024;
  char out[32];
  std::snprintf(out, sizeof out, "%.1f %s", value, units[unit]);
  return out;
}

}  // namespace publish
