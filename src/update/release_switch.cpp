#include "update/release_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "files.h"
#include "handles.h"
#include "home_files.h"
#include "log.h"
#include "text.h"
#include "update/fields.h"
#include "update/installed_release.h"
#include "update/installed_serial.h"
#include "update/path_rule.h"
#include "update/stage.h"

namespace update {

namespace fs = std::filesystem;

// The journal, all numbers little-endian:
//   "drovask-switch", u32 version, u32 flags (1 when a serial is kept), u64 serial,
//   the release's signature (u32 length, 0 or 64, and its bytes),
//   u64 count of files taken away, each a text (u32 length and the bytes),
//   u64 count of folders taken away when empty, each a text,
//   u64 count of moves, each the name's text, the digest's text and u32 depth,
//   then the SHA-256 of every byte before it.
// In the order the pass does them.

namespace {

constexpr std::string_view kMagic = "drovask-switch";
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kSerialKept = 1;
// Far beyond the journal of a release of a few hundred thousand files.
constexpr size_t kMaxJournalBytes = size_t{256} << 20;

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
    put_field<std::uint64_t>(out, plan.moves.size());
    for (const auto& move : plan.moves) {
      put_text(out, move.name);
      put_text(out, move.sha256);
      put_field<std::uint32_t>(out, move.depth);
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
  if (cursor.take<std::uint32_t>() != kVersion) return std::nullopt;
  Switch plan;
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
  auto count = cursor.take<std::uint64_t>();
  for (std::uint64_t i = 0; i < count && cursor.ok(); ++i) {
    Switch::Move move;
    move.name = cursor.text();
    move.sha256 = cursor.text();
    move.depth = cursor.take<std::uint32_t>();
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

// Takes away the regular file `name` below `dir`, never through a link; anything else at the
// name stays.
void remove_file(const fs::path& dir, std::string_view name) {
  auto parent = parent_without_links(dir, name);
  if (!parent) return;
  struct stat st {};
  if (::fstatat(parent->first.get(), parent->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0)
    log_failure("switch: " + std::string(name) + " stays", Error::os(errno));
}

// Takes away the folder `name` below `dir` when it is empty; a link or a folder that holds
// anything stays.
void remove_folder(const fs::path& dir, std::string_view name) {
  auto parent = parent_without_links(dir, name);
  if (parent) (void)::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR);
}

// The folders on the path of `name`: "a/b/c" has "a" and "a/b".
template <class Each>
void each_folder(std::string_view name, Each each) {
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
    each(name.substr(0, slash));
}

bool lstat_of(const fs::path& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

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

// The pass itself. With `resuming`, a staged file that is gone was moved by the run the journal
// is of; otherwise it fails the switch. Gives true when every move is done.
Result<> pass(const fs::path& launcher_home, const fs::path& dir, const Switch& plan, bool resuming) {
  for (const auto& name : plan.removed) remove_file(dir, name);
  for (const auto& name : plan.folders) remove_folder(dir, name);
  Folders folders(dir);
  for (const auto& move : plan.moves) {
    fs::path staged = staged_path(dir, move.name, move.sha256, move.depth);
    if (auto made = folders.make_for(move.name); !made) return made;
    if (::rename(staged.c_str(), (dir / move.name).c_str()) == 0) continue;
    int error = errno;
    // The folders are there: a staged file that is not was moved by the run the journal is of.
    if (error == ENOENT && resuming) continue;
    if (error == ENOENT) return fail(Error("its verified file is gone").context(std::string(move.name)));
    return fail(Error::os(error).context(path_text(dir / move.name)));
  }
  if (!plan.release.empty()) (void)take_next_release(launcher_home, plan.release);
  return {};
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
                           std::span<const std::string_view> staged, std::vector<std::string> dropped) {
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
    auto depth = [](const std::string& f) { return std::count(f.begin(), f.end(), '/'); };
    std::stable_sort(plan.folders.begin(), plan.folders.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
  }

  FolderLooks looks;
  // Each folder that a destination needs is looked at once: whether it stands now.
  std::unordered_map<std::string, bool> looked_at;
  for (std::string_view name : staged) {
    const Entry& entry = next.files.at(std::string(name));
    bool regular = false;
    auto depth = find_staged(dir, name, entry.sha256, &looks, &regular);
    if (!depth || !regular) return fail(Error("its verified file is gone").context(std::string(name)));
    struct stat st {};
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
          // A file of the installed release that this one takes away makes room for the folder.
          if (gone.contains(prefix)) folder_there = false;
          else
            fits = fail(Error("a file the release does not list stands where it needs a folder")
                            .context(std::string(prefix)));
        }
      });
      if (!fits) return fail(std::move(fits.error()));
      looked_at.emplace(std::move(folder), folder_there);
    }
    if (folder_there && lstat_of(dir / name, st) && S_ISDIR(st.st_mode) &&
        !holds_only(dir, std::string(name), gone))
      return fail(Error("a folder of files the release does not list stands where it puts a file")
                      .context(std::string(name)));
    plan.moves.push_back(move);
  }
  plan.removed = std::move(dropped);
  return plan;
}

Result<> run_switch(const fs::path& launcher_home, const fs::path& dir, const Switch& plan) {
  fs::path journal = launcher_home / kSwitchJournal;
  if (auto written = write_journal(journal, plan); !written)
    return fail(std::move(written.error()).context(path_text(journal)));
  return pass(launcher_home, dir, plan, false);
}

void end_switch(const fs::path& launcher_home) { ::unlink((launcher_home / kSwitchJournal).c_str()); }

bool switch_pending(const fs::path& launcher_home) {
  struct stat st {};
  return ::lstat((launcher_home / kSwitchJournal).c_str(), &st) == 0;
}

bool finish_switch(const fs::path& launcher_home, const fs::path& dir) {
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
  } else if (auto done = pass(launcher_home, dir, *plan, true); !done) {
    log_failure("switch: the pass a run left was not completed", done.error());
  } else {
    if (plan->serial && read_serial(launcher_home) < plan->serial)
      (void)save_serial(launcher_home, *plan->serial);
    log_line("switch: completed the pass a run left, serial " + serial_text(plan->serial));
  }
  end_switch(launcher_home);
  return true;
}

}  // namespace update
