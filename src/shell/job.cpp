#include "shell/job.h"

#include "data/mirror.h"
#include "home_files.h"
#include "log.h"
#include "shell/hint.h"
#include "shell/home.h"
#include "shell/progress_line.h"
#include "shell/run_log.h"
#include "shell/self_update.h"
#include "shell/space.h"
#include "temporary.h"
#include "text.h"
#include "update/updater.h"

namespace shell {

using data::make;
using data::MirrorCounts;
using update::Manifest;
using update::Step;
using update::Updater;
using update::Watcher;

namespace fs = std::filesystem;

namespace {

// Removes the temporaries that an earlier run, ended by a kill, a crash or a closed window, left
// in the places the job writes to besides the engine's (Updater::recover): the mirror, and the
// executable's folder, which others may share, where only the launcher's own go.
void sweep_leftovers(const fs::path& launcher_home, const JobSettings& settings) {
  sweep_temporaries(launcher_home / kDataDir, SweepDepth::Recursive);
  if (auto exe = launcher_executable(settings))
    sweep_temporaries(exe->parent_path(), SweepDepth::TopLevel,
                      {exe->filename().native(), old_launcher(*exe).filename().native()});
}

// Tells the screen, while the manifest waits for the network, how long it has waited.
class ManifestWait final : public Watcher {
 public:
  explicit ManifestWait(ProgressSender& sender) : sender_(sender) {}
  void offline(std::chrono::milliseconds waited) override {
    std::string line = offline_text(waited);
    if (line == shown_) return;
    shown_ = line;
    send_status(sender_, kChecking, 0, std::move(line));
  }
  void online() override {
    shown_.clear();
    send_status(sender_, kChecking, 0);
  }
  static constexpr const char* kChecking = "Проверяю обновления…";

 private:
  ProgressSender& sender_;
  std::string shown_;
};

// The job's part in the engine's steps: the screen while the manifest waits and while files
// download, and the room on the disk before they do.
class Hooks final : public update::UpdateHooks {
 public:
  Hooks(ProgressSender& sender, const fs::path& game, const JobSettings& settings)
      : sender_(sender), game_(game), settings_(settings), wait_(sender) {}

  Watcher& manifest_wait() override { return wait_; }
  Result<> downloads(const Manifest& manifest, const std::vector<Step>& steps, const Fetch& fetch) override {
    if (auto room = check_space(manifest, steps, game_, settings_, settings_.parallel); !room) return room;
    ProgressLine screen(sender_, manifest, steps, settings_.control.get());
    return fetch(screen);
  }

 private:
  ProgressSender& sender_;
  const fs::path& game_;
  const JobSettings& settings_;
  ManifestWait wait_;
};

}  // namespace

Result<> work(const fs::path& sa, ProgressSender& sender, const JobSettings& settings) {
  auto launcher_home = shell::launcher_home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;
  Updater updater(*launcher_home, {.download_urls = settings.download_url,
                                   .keys = settings.keys,
                                   .extra_roots = settings.extra_roots,
                                   .timing = settings.timing,
                                   .parallel = settings.parallel,
                                   .control = settings.control.get()});

  send_status(sender, "Подготавливаю файлы игры…", 0);
  if (auto recovered = updater.recover(); !recovered) return fail(std::move(recovered.error()));
  sweep_leftovers(*launcher_home, settings);
  log_line("San Andreas folder: " + path_text(sa));
  MirrorCounts mirrored;
  if (auto made = make(sa, *launcher_home / kDataDir, &mirrored); !made) return made;
  log_line("mirror: " + std::to_string(mirrored.linked) + " files linked, " +
           std::to_string(mirrored.copied) + " copied, " + std::to_string(mirrored.in_place) +
           " in place already");

  send_status(sender, ManifestWait::kChecking, 0);
  Hooks hooks(sender, game, settings);
  auto landed = updater.update(hooks);
  if (!landed) {
    // A player who has the installed release whole plays it, whatever the servers did.
    if (!updater.installed_whole()) return fail(std::move(landed.error()));
    log_job_end_installed(updater.installed_serial(), log_text(landed.error()));
    sender.send(Progress{Progress::Ready{"Не удалось обновить: " + screen_text(landed.error())}});
    return {};
  }

  const Manifest& manifest = landed->manifest;
  auto updated = self_update(manifest, game, updater.verified(), settings);
  if (!updated) return fail(std::move(updated.error()));
  log_job_end(updated->relaunch ? JobEnd::Relaunch : JobEnd::Ready, manifest.files.size(), landed->installed,
              manifest.serial);
  if (updated->relaunch) sender.send(Progress{Progress::Relaunch{*updated->relaunch}});
  else sender.send(Progress{Progress::Ready{std::move(updated->note)}});
  return {};
}

void run_guarded(ProgressSender& sender, const std::function<Result<>()>& job) {
  std::string failure, logged;
  try {
    auto done = job();
    if (done) return;
    failure = screen_text(done.error());
    logged = log_text(done.error());
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown error";
  }
  log_job_failed(logged.empty() ? failure : logged);
  try {
    sender.send(Progress{Progress::Failed{std::move(failure)}});
  } catch (...) {
    // Without memory even for the message the screen keeps its last step; the process lives on.
  }
}

void run_job(const JobSettings& settings, fs::path sa, ProgressSender sender) {
  run_guarded(sender, [&] { return work(sa, sender, settings); });
}

}  // namespace shell
