#include "shell/self_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "home_files.h"
#include "log.h"
#include "shell/process.h"
#include "text.h"
#include "update/digest.h"

namespace shell {

using update::Manifest;
using update::sha256_of;
using update::VerifiedFiles;

namespace fs = std::filesystem;

Result<fs::path> launcher_executable(const JobSettings& settings) {
  if (settings.executable) return *settings.executable;
  return running_executable();
}

fs::path old_launcher(fs::path exe) { return exe.replace_extension("old"); }

Result<SelfUpdated> self_update(const Manifest& manifest, const fs::path& game, const VerifiedFiles& verified,
                                const JobSettings& settings) {
  fs::path candidate = game / kLauncherFile;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return SelfUpdated{};
  // Only a launcher that the signed manifest lists has been checked against its digest; any
  // other file there is never run.
  if (!manifest.files.contains(std::string(kLauncherFile))) return SelfUpdated{};
  auto exe = launcher_executable(settings);
  if (!exe) return fail(std::move(exe.error()));
  auto differs = launcher_differs(game, *exe, verified);
  if (!differs) return fail(std::move(differs.error()));
  if (!*differs) return SelfUpdated{};
  auto replaced = replace_executable(candidate, *exe);
  if (!replaced) return fail(std::move(replaced.error()));
  // Left old, this launcher would go on for ever beside game files that move on: the player
  // has to hear of it to do something about it.
  if (!*replaced) return SelfUpdated{.note = not_updated_note(*exe)};
  log_line("self-update: " + path_text(*exe) +
           " replaced by the game directory's launcher, the old one kept as " +
           path_text(old_launcher(*exe)));
  return SelfUpdated{.relaunch = *exe};
}

std::string not_updated_note(const fs::path& exe) {
  if (exe.native().find("/AppTranslocation/") != std::string::npos)
    return "Перенесите VelmorDrovask в «Программы», чтобы он обновлялся.";
  return "Лаунчер не обновлён: его папка только для чтения.";
}

Result<bool> launcher_differs(const fs::path& game, const fs::path& exe, const VerifiedFiles& verified) {
  fs::path file = game / kLauncherFile;
  struct stat candidate {};
  struct stat running {};
  if (::stat(file.c_str(), &candidate) != 0) return fail(Error::os(errno).context(path_text(file)));
  if (::stat(exe.c_str(), &running) != 0) return fail(Error::os(errno).context(path_text(exe)));
  if (candidate.st_size != running.st_size) return true;
  // A digest that cannot be had fails with the operating system's error alone, as any other.
  auto wanted = verified.digest_of(game, kLauncherFile);
  if (!wanted) return fail(std::move(wanted.error()));
  auto have = sha256_of(exe);
  if (!have) return fail(std::move(have.error()));
  return *wanted != *have;
}

Result<bool> replace_executable(const fs::path& candidate, const fs::path& exe) {
  fs::path old = old_launcher(exe);
  auto cannot = [&](Error error) {
    return fail(std::move(error).context("cannot replace " + path_text(exe)));
  };
  auto fresh = create_beside(exe, 0600);
  if (!fresh) {
    int error = fresh.error().code();
    if (error == EROFS || error == EACCES || error == EPERM) {
      log_failure("self-update skipped: " + path_text(exe.parent_path()), fresh.error());
      return false;
    }
    return cannot(std::move(fresh.error()));
  }
  if (auto copied = copy_into(candidate, *fresh); !copied) return cannot(std::move(copied.error()));
  // The old launcher gets its second name while it still stands at the path, and the new one
  // takes the path in one rename: the path never names nothing.
  if (link_over(exe, old)) {
    if (auto renamed = fresh->rename_over(exe); !renamed) return cannot(std::move(renamed.error()));
    return true;
  }
  // A file system without hard links: the old launcher is moved aside first, and the path is
  // empty between the two renames.
  if (::rename(exe.c_str(), old.c_str()) != 0) {
    int error = errno;
    fresh->discard();
    return cannot(Error::os(error));
  }
  if (auto renamed = fresh->rename_over(exe); !renamed) {
    (void)::rename(old.c_str(), exe.c_str());
    return cannot(std::move(renamed.error()));
  }
  return true;
}

}  // namespace shell
