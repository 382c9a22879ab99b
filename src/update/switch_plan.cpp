// The switch's plan: what goes where, what moves aside, and whether the pass can be done, all
// found before anything moves. The pass itself is release_switch.cpp's.
#include "update/switch_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "temporary.h"
#include "text.h"
#include "update/limits.h"
#include "update/lock_flag.h"
#include "update/path_rule.h"
#include "update/stage.h"
#include "update/switch_paths.h"

namespace update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestFileName = 255;

// As much of `text` as fits in `bytes`, cut between UTF-8 characters.
std::string_view cut_to_bytes(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// Whether the folder `rel` below `dir` holds files of `dropped`, and nothing but those and
// folders that hold such files: the switch then leaves it empty, and takes it away.
bool holds_only(const fs::path& dir, const std::string& rel,
                const std::unordered_set<std::string_view>& dropped) {
  std::error_code ec;
  bool any = false;
  for (fs::directory_iterator it(dir / rel, ec), end; !ec && it != end; it.increment(ec)) {
    std::string below = rel + "/" + it->path().filename().string();
    auto status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(status)) {
      if (!holds_only(dir, below, dropped)) return false;
    } else if (is_staged(it->path().filename().string())) {
      continue;  // staged for a release that never landed: it goes with the folder
    } else if (!fs::is_regular_file(status) || !dropped.contains(below)) {
      return false;
    }
    any = true;
  }
  return any && !ec;
}

// The name under which the player's `name` (a file's or a folder's) is moved aside, with the
// `number`th try: "screens.png" becomes "screens (мой).png", then "screens (мой 2).png".
std::string players_name(std::string_view name, int number) {
  size_t slash = name.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view() : name.substr(0, slash + 1);
  std::string_view file = name.substr(folder.size());
  size_t dot = file.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) dot = file.size();
  std::string mark = number == 1 ? " (мой)" : " (мой " + std::to_string(number) + ")";
  // An extension that leaves no room for the mark is kept as part of the name, cut like it.
  if (file.size() - dot + mark.size() >= kLongestFileName) dot = file.size();
  std::string_view extension = file.substr(dot);
  std::string_view stem =
      cut_to_bytes(file.substr(0, dot), kLongestFileName - mark.size() - extension.size());
  return std::string(folder) + std::string(stem) + mark + std::string(extension);
}

}  // namespace

std::vector<std::string> dropped_files(const Manifest& next, const Manifest* installed,
                                       const VerifiedFiles& record) {
  std::vector<std::string> dropped;
  if (installed) {
    for (const auto& [name, entry] : installed->files)
      if (!next.files.contains(name)) dropped.push_back(name);
  } else {
    for (const auto& [name, known] : record.files())
      if (!next.files.contains(name)) dropped.push_back(name);
  }
  return dropped;
}

Result<Switch> plan_switch(const fs::path& dir, const Manifest& next,
                           std::span<const std::string_view> staged, std::vector<std::string> dropped,
                           const std::function<bool(std::string_view)>& ours) {
  Switch plan;
  plan.serial = next.serial;
  std::unordered_set<std::string_view> gone(dropped.begin(), dropped.end());

  // A folder goes when a file it held goes and the release keeps nothing below it.
  if (!dropped.empty()) {
    std::set<std::string_view> kept, empty;
    for (const auto& [name, entry] : next.files)
      each_folder(name, [&](std::string_view f) { kept.insert(f); });
    for (const auto& name : dropped)
      each_folder(name, [&](std::string_view f) {
        if (!kept.contains(f)) empty.insert(f);
      });
    plan.folders.assign(empty.begin(), empty.end());
    std::stable_sort(
        plan.folders.begin(), plan.folders.end(),
        [&](const std::string& a, const std::string& b) { return folders_on(a) > folders_on(b); });
  }

  // The player's thing at `name` leaves the release's way, under a name of its own beside it.
  std::set<std::string, std::less<>> taken, moved;
  auto move_aside = [&](std::string_view name) -> Result<> {
    if (!moved.emplace(name).second) return {};
    for (int number = 1; number <= kMostPlayerNames; ++number) {
      std::string to = players_name(name, number);
      if (stands(dir / to) || next.files.contains(to) || taken.contains(to) || !path_allowed(to)) continue;
      taken.insert(to);
      plan.asides.push_back({std::string(name), std::move(to)});
      return {};
    }
    return fail(Error("no free name to move the player's own file aside to").context(std::string(name)));
  };

  FolderLooks looks;
  // Each folder that a destination needs is looked at once: whether it stands now.
  std::unordered_map<std::string, bool> looked_at;
  for (std::string_view name : staged) {
    const Entry& entry = next.files.at(std::string(name));
    bool regular = false;
    auto depth = find_staged(dir, name, entry.sha256, &looks, &regular);
    if (!depth || !regular) return fail(Error("its verified file is gone").context(std::string(name)));
    Switch::Move move{name, entry.sha256, static_cast<std::uint32_t>(*depth)};
    size_t slash = name.rfind('/');
    std::string folder(slash == std::string_view::npos ? std::string_view() : name.substr(0, slash));
    bool folder_there = true;
    if (auto known = looked_at.find(folder); known != looked_at.end()) {
      folder_there = known->second;
    } else if (!folder.empty()) {
      Result<> fits;
      each_folder(name, [&](std::string_view prefix) {
        if (!fits || !folder_there) return;
        struct stat at {};
        if (::stat((dir / prefix).c_str(), &at) != 0) {
          folder_there = false;
        } else if (!S_ISDIR(at.st_mode)) {
          // A file of the installed release that this one takes away makes room for the folder;
          // one of the player's moves aside.
          folder_there = false;
          if (!gone.contains(prefix)) fits = move_aside(prefix);
        }
      });
      if (!fits) return fail(std::move(fits.error()));
      looked_at.emplace(std::move(folder), folder_there);
    }
    struct stat st {};
    if (folder_there && lstat_of(dir / name, st)) {
      if (!S_ISDIR(st.st_mode) && ours(name)) move.replaces = true;
      else if (!S_ISDIR(st.st_mode) || !holds_only(dir, std::string(name), gone))
        if (auto aside = move_aside(name); !aside) return fail(std::move(aside.error()));
    }
    plan.moves.push_back(move);
  }
  plan.removed = std::move(dropped);

  // A lock the player put on a file the pass moves, or on its folder, is seen before anything moves.
  std::set<fs::path> checked;
  auto unlocked = [&](const fs::path& path) -> Result<> {
    if (!checked.insert(path).second || !locked(path)) return {};
    return fail(Error("it is locked, and the update cannot move it").context(path_text(path)));
  };
  auto unlocked_with_folder = [&](std::string_view name) -> Result<> {
    fs::path path = dir / name;
    if (auto ok = unlocked(path.parent_path()); !ok) return ok;
    return unlocked(path);
  };
  std::unordered_set<std::string_view> moved_to;
  for (const auto& move : plan.moves) {
    moved_to.insert(move.name);
    // The folder it is staged in is the deepest of its path that stands: the pass writes there.
    size_t end = 0;
    for (std::uint32_t i = 0; i < move.depth; ++i) end = move.name.find('/', end) + 1;
    fs::path folder = dir / move.name.substr(0, end == 0 ? 0 : end - 1);
    if (auto ok = unlocked(folder); !ok) return fail(std::move(ok.error()));
    if (move.replaces) {
      if (auto ok = unlocked_with_folder(move.name); !ok) return fail(std::move(ok.error()));
    }
  }
  // A folder that becomes a file must empty: what the player locked in it keeps it.
  for (const auto& name : plan.removed) {
    bool in_the_way = false;
    each_folder(name, [&](std::string_view folder) { in_the_way = in_the_way || moved_to.contains(folder); });
    if (in_the_way) {
      if (auto ok = unlocked_with_folder(name); !ok) return fail(std::move(ok.error()));
    }
  }
  for (const auto& aside : plan.asides)
    if (auto ok = unlocked_with_folder(aside.from); !ok) return fail(std::move(ok.error()));
  return plan;
}

}  // namespace update
