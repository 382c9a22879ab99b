#include "update/release_switch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "files.h"
#include "handles.h"
#include "home_files.h"
#include "log.h"
#include "temporary.h"
#include "text.h"
#include "update/fields.h"
#include "update/installed_release.h"
#include "update/installed_serial.h"
#include "update/limits.h"
#include "update/lock_flag.h"
#include "update/path_rule.h"
#include "update/stage.h"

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
constexpr size_t kLongestFileName = 255;

// As much of `text` as fits in `bytes`, cut between UTF-8 characters.
std::string_view cut_to_bytes(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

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

// The switch the journal `bytes` holds; its views point into `bytes`.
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

// The folder open at `dir`/`name`'s parent, reached without following a link on the way, and
// the last component of `name`; nothing when a folder on the way is missing or a link.
std::optional<std::pair<Fd, std::string>> parent_without_links(const fs::path& dir, std::string_view name) {
  Fd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return std::nullopt;
  size_t start = 0;
  for (size_t slash; (slash = name.find('/', start)) != std::string_view::npos; start = slash + 1) {
    std::string part(name.substr(start, slash - start));
    Fd below(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below) return std::nullopt;
    at = std::move(below);
  }
  return std::make_pair(std::move(at), std::string(name.substr(start)));
}

bool lstat_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }
bool stands(const fs::path& path) {
  struct stat st {};
  return lstat_of(path, st);
}

// The folders on the path of `name`: "a/b/c" has "a" and "a/b".
template <class Each>
void each_folder(std::string_view name, Each each) {
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
    each(name.substr(0, slash));
}

size_t folders_on(std::string_view name) { return std::count(name.begin(), name.end(), '/'); }

// How deep the file of the installed release at `name` is set aside when the switch takes it
// away: in the deepest folder of its path that the switch keeps, so that the folders it empties
// can go, and on the same volume.
size_t removed_depth(std::string_view name, const std::unordered_set<std::string_view>& removed_folders) {
  size_t depth = 0;
  bool kept = true;
  each_folder(name, [&](std::string_view folder) {
    kept = kept && !removed_folders.contains(folder);
    if (kept) ++depth;
  });
  return depth;
}

// Where the file at `name` of a move is set aside: beside it.
fs::path old_of_move(const fs::path& dir, const Switch::Move& move) {
  return old_path(dir, move.name, folders_on(move.name));
}

Result<> rename_at(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  return fail(Error::os(errno).context(path_text(from)));
}

// Takes away the folder `name` below `dir` when it is empty; a link or a folder that holds
// anything stays.
void remove_folder(const fs::path& dir, std::string_view name) {
  auto parent = parent_without_links(dir, name);
  if (!parent) return;
  // A file staged for a release that never landed is no reason for the folder to stay: the
  // release being put in place stages nothing in a folder it takes away.
  if (int fd = ::openat(parent->first.get(), parent->second.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      fd >= 0) {
    if (DIR* folder = ::fdopendir(fd)) {
      std::vector<std::string> staged;
      while (const dirent* entry = ::readdir(folder))
        if (is_staged(entry->d_name)) staged.emplace_back(entry->d_name);
      for (const auto& file : staged) {
        struct stat st {};
        if (::fstatat(::dirfd(folder), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
          (void)::unlinkat(::dirfd(folder), file.c_str(), 0);
      }
      ::closedir(folder);
    } else {
      ::close(fd);
    }
  }
  (void)::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR);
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

// Makes the folders of each destination as the moves come, each folder once.
class Folders {
 public:
  explicit Folders(const fs::path& dir) : dir_(dir) {}

  Result<> make_for(std::string_view name) {
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return {};
    std::string_view folder = name.substr(0, slash);
    if (folder == last_) return {};
    Result<> made;
    fs::path path = dir_;
    each_folder(name, [&](std::string_view prefix) {
      if (!made) return;
      path = dir_ / prefix;
      if (::mkdir(path.c_str(), 0777) == 0) return;
      struct stat st {};
      if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
      made = fail(Error::os(errno == EEXIST ? ENOTDIR : errno).context(path_text(path)));
    });
    if (made) last_ = folder;
    return made;
  }

 private:
  const fs::path& dir_;
  std::string last_;
};

// Sets aside the regular file `name` below `dir`, reached without a link on the way; anything
// else at the name stays, and so does a file that cannot be moved (told in the log): a file the
// release no longer lists does no harm where it is.
void set_aside_removed(const fs::path& dir, std::string_view name, size_t depth) {
  auto parent = parent_without_links(dir, name);
  if (!parent) return;
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  fs::path old = old_path(dir, name, depth);
  if (::renameat(parent->first.get(), parent->second.c_str(), AT_FDCWD, old.c_str()) != 0)
    log_failure("switch: " + std::string(name) + " stays", Error::os(errno));
}

// What the pass does, step by step, in the order of the journal. Forward, each step looks at
// what stands before it acts, so that the pass a killed run left is completed from wherever it
// stopped; backward puts back what forward did, from the end, so that a pass that cannot be
// completed leaves the installed release as it was.
class Pass {
 public:
  Pass(const fs::path& dir, const Switch& plan) : dir_(dir), plan_(plan) {
    for (const auto& folder : plan.folders) removed_folders_.insert(folder);
  }

  // With `resuming`, a staged file that is gone was moved by the run the journal is of;
  // otherwise it fails the pass.
  Result<> forward(bool resuming) {
    for (const auto& name : plan_.removed)
      set_aside_removed(dir_, name, removed_depth(name, removed_folders_));
    for (const auto& name : plan_.folders) remove_folder(dir_, name);
    for (const auto& aside : plan_.asides) {
      fs::path from = dir_ / aside.from, to = dir_ / aside.to;
      if (!stands(from)) continue;
      if (stands(to)) {
        // Moved by the run the journal is of, with the folder the release needs made since.
        if (resuming) continue;
        return fail(Error("the name to move the player's own file aside to is taken").context(aside.to));
      }
      if (auto moved = rename_at(from, to); !moved) return moved;
      log_line("switch: the player's " + aside.from + " is moved aside, to " + aside.to +
               ": the release puts its own there");
    }
    Folders folders(dir_);
    for (const auto& move : plan_.moves) {
      fs::path staged = staged_path(dir_, move.name, move.sha256, move.depth);
      fs::path destination = dir_ / move.name;
      // A staged file that is not there was moved by the run the journal is of: what stands at
      // its name is then the new file, which must not be set aside.
      auto gone = [&]() -> Result<> {
        if (resuming) return {};
        return fail(Error("its verified file is gone").context(std::string(move.name)));
      };
      if (move.replaces && !stands(staged)) {
        if (auto skipped = gone(); !skipped) return skipped;
        continue;
      }
      if (auto made = folders.make_for(move.name); !made) return made;
      struct stat st {};
      if (move.replaces && lstat_of(destination, st) && !S_ISDIR(st.st_mode)) {
        if (auto aside = rename_at(destination, old_of_move(dir_, move)); !aside) return aside;
      }
      if (::rename(staged.c_str(), destination.c_str()) == 0) continue;
      int error = errno;
      if (error == ENOENT && !stands(staged)) {
        if (auto skipped = gone(); !skipped) return skipped;
        continue;
      }
      return fail(Error::os(error).context(path_text(destination)));
    }
    return {};
  }

  // Gives the first step that could not be undone; the rest are undone all the same.
  Result<> backward() {
    Result<> undone;
    auto step = [&](Result<> done) {
      if (!done && undone) undone = std::move(done);
    };
    for (auto move = plan_.moves.rbegin(); move != plan_.moves.rend(); ++move) {
      fs::path staged = staged_path(dir_, move->name, move->sha256, move->depth);
      fs::path destination = dir_ / move->name;
      fs::path old = old_of_move(dir_, *move);
      struct stat st {};
      // The staged file went to its name: it goes back, and stays for a later start.
      if (!stands(staged) && lstat_of(destination, st) && !S_ISDIR(st.st_mode))
        step(rename_at(destination, staged));
      if (move->replaces && stands(old) && !stands(destination)) step(rename_at(old, destination));
      // The folders made for it go, when nothing else is in them.
      std::vector<std::string_view> made;
      size_t depth = 0;
      each_folder(move->name, [&](std::string_view folder) {
        if (depth++ >= move->depth) made.push_back(folder);
      });
      for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        (void)::rmdir((dir_ / *folder).c_str());
    }
    for (auto aside = plan_.asides.rbegin(); aside != plan_.asides.rend(); ++aside)
      if (stands(dir_ / aside->to) && !stands(dir_ / aside->from))
        step(rename_at(dir_ / aside->to, dir_ / aside->from));
    for (auto name = plan_.removed.rbegin(); name != plan_.removed.rend(); ++name) {
      fs::path old = old_path(dir_, *name, removed_depth(*name, removed_folders_));
      if (!stands(old) || stands(dir_ / *name)) continue;
      Folders folders(dir_);
      if (auto made = folders.make_for(*name); !made) step(std::move(made));
      else step(rename_at(old, dir_ / *name));
    }
    return undone;
  }

  // Once the new release stands, what was set aside of the installed one goes.
  void drop_old() {
    for (const auto& name : plan_.removed)
      (void)::unlink(old_path(dir_, name, removed_depth(name, removed_folders_)).c_str());
    for (const auto& move : plan_.moves)
      if (move.replaces) (void)::unlink(old_of_move(dir_, move).c_str());
  }

 private:
  const fs::path& dir_;
  const Switch& plan_;
  std::unordered_set<std::string_view> removed_folders_;
};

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

Result<> run_switch(const fs::path& launcher_home, const fs::path& dir, const Switch& plan) {
  fs::path journal = launcher_home / kSwitchJournal;
  if (auto written = write_journal(journal, plan); !written)
    return fail(std::move(written.error()).context(path_text(journal)));
  Pass pass(dir, plan);
  auto done = pass.forward(false);
  if (done) {
    if (!plan.release.empty()) (void)take_next_release(launcher_home, plan.release);
    return {};
  }
  if (auto undone = pass.backward(); !undone) {
    log_failure("switch: the pass could not be undone whole, and is left for the next start", undone.error());
    return done;
  }
  ::unlink(journal.c_str());
  log_failure("switch: undone, the installed release stays", done.error());
  return done;
}

void end_switch(const fs::path& launcher_home, const fs::path& dir, const Switch& plan) {
  Pass(dir, plan).drop_old();
  ::unlink((launcher_home / kSwitchJournal).c_str());
}

bool switch_pending(const fs::path& launcher_home) {
  struct stat st {};
  return ::lstat((launcher_home / kSwitchJournal).c_str(), &st) == 0;
}

Result<bool> finish_switch(const fs::path& launcher_home, const fs::path& dir) {
  fs::path journal = launcher_home / kSwitchJournal;
  auto bytes = read_regular_file(journal, kMaxJournalBytes, Links::Refuse);
  if (!bytes) {
    if (bytes.error().code() == ENOENT) return false;
    // Anything else at the name is no journal of ours: it goes.
    std::error_code ec;
    fs::remove_all(journal, ec);
    log_failure("switch: the journal was not used", bytes.error());
    return true;
  }
  auto plan = read_journal(*bytes);
  if (!plan) {
    log_line("switch: the journal was damaged, and not used");
    ::unlink(journal.c_str());
    return true;
  }
  Pass pass(dir, *plan);
  // Forward where every step can be done, so that the release the run was putting in place
  // lands; backward where one cannot.
  if (auto done = pass.forward(true); done) {
    if (!plan->release.empty()) (void)take_next_release(launcher_home, plan->release);
    if (plan->serial && read_serial(launcher_home) < plan->serial) {
      if (auto saved = save_serial(launcher_home, *plan->serial); !saved)
        log_failure("switch: the serial of the pass a run left was not kept", saved.error());
    }
    end_switch(launcher_home, dir, *plan);
    log_line("switch: completed the pass a run left, serial " + serial_text(plan->serial));
    return true;
  } else if (!plan->undoable) {
    // Its files were written over in place: there is nothing to put back, and the start brings
    // the game directory up to date as ever.
    ::unlink(journal.c_str());
    log_failure("switch: the pass a run left was not completed", done.error());
    return true;
  } else if (auto undone = pass.backward(); undone) {
    ::unlink(journal.c_str());
    log_failure("switch: undid the pass a run left, which cannot be completed", done.error());
    return true;
  } else {
    // The journal stays: the game folder stands between two releases, and nothing may change
    // it until a start can complete the pass or undo it.
    return fail(std::move(done.error()).context("the update a run left can be neither completed nor undone"));
  }
}

}  // namespace update
