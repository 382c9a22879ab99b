#include "update/release_switch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "files.h"
#include "handles.h"
#include "home_files.h"
#include "log.h"
#include "temporary.h"
#include "text.h"
#include "update/installed_release.h"
#include "update/installed_serial.h"
#include "update/limits.h"
#include "update/stage.h"
#include "update/switch_journal.h"
#include "update/switch_paths.h"

namespace update {

namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
