#include "job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "files.h"
#include "home.h"
#include "local.h"
#include "mirror.h"
#include "process.h"
#include "server.h"

namespace fs = std::filesystem;

namespace {

void status(ProgressSender& sender, std::string text, float fraction) {
  sender.send(Progress{Progress::Status{std::move(text), fraction}});
}

// True when the launcher was replaced and Relaunch sent.
Result<bool> self_update(const Manifest& manifest, const fs::path& game, ProgressSender& sender,
                         const JobSettings& settings) {
  fs::path candidate = game / kLauncherFile;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  // Only a launcher that the signed manifest lists has been checked against its digest; any
  // other file there is never run.
  if (!manifest.files.contains(kLauncherFile)) return false;
  auto exe = settings.executable ? Result<fs::path>(*settings.executable) : running_executable();
  if (!exe) return fail(std::move(exe.error()));
  auto wanted = sha256_of(candidate);
  if (!wanted) return fail(std::move(wanted.error()));
  auto running = sha256_of(*exe);
  if (!running) return fail(std::move(running.error()));
  if (*wanted == *running) return false;
  if (auto replaced = replace_executable(candidate, *exe); !replaced)
    return fail(std::move(replaced.error()));
  sender.send(Progress{Progress::Relaunch{*exe}});
  return true;
}

}  // namespace

Result<> replace_executable(const fs::path& candidate, const fs::path& exe) {
  fs::path old = exe;
  old.replace_extension("old");
  fs::path fresh = exe.native() + ".new";
  if (auto copied = ::copy_file(candidate, fresh); !copied) {
    ::unlink(fresh.c_str());
    return copied;
  }
  if (::rename(exe.c_str(), old.c_str()) != 0) {
    int error = errno;
    ::unlink(fresh.c_str());
    return fail_os(error);
  }
  if (::rename(fresh.c_str(), exe.c_str()) != 0) {
    int error = errno;
    ::rename(old.c_str(), exe.c_str());
    ::unlink(fresh.c_str());
    return fail_os(error);
  }
  return {};
}

Result<> work(const fs::path& sa, ProgressSender& sender, const JobSettings& settings) {
  auto launcher_home = home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;

  status(sender, "Подготавливаю файлы игры…", 0);
  if (auto made = make(sa, *launcher_home / kDataDir); !made) return made;

  status(sender, "Проверяю обновления…", 0);
  Server server(settings.download_url + "/" + kPlatform, settings.extra_roots);
  auto manifest = server.manifest(settings.key);
  if (!manifest) return fail(std::move(manifest.error()));

  std::vector<std::string> stale;
  for (std::string_view name : manifest->stale(game)) stale.emplace_back(name);
  const auto n = static_cast<float>(stale.size());
  for (size_t i = 0; i < stale.size(); ++i) {
    status(sender, "Скачиваю " + stale[i], static_cast<float>(i) / n);
    if (auto fetched = server.fetch(*manifest, stale[i], game); !fetched) return fetched;
  }

  auto relaunched = self_update(*manifest, game, sender, settings);
  if (!relaunched) return fail(std::move(relaunched.error()));
  if (!*relaunched) sender.send(Progress{Progress::Ready{}});
  return {};
}

void run_job(const JobSettings& settings, fs::path sa, ProgressSender sender) {
  if (auto done = work(sa, sender, settings); !done)
    sender.send(Progress{Progress::Failed{done.error().text()}});
}
