#include "shell/job.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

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
#include "update/installed_release.h"
#include "update/installed_serial.h"
#include "update/release_layout.h"
#include "update/release_switch.h"
#include "update/server.h"
#include "update/stage.h"
#include "update/step.h"

namespace shell {

using update::drop_next_release;
using update::dropped_files;
using update::end_switch;
using update::finish_switch;
using update::InstalledSerial;
using update::plan_switch;
using update::read_installed_release;
using update::release_file_holds;
using update::run_switch;
using update::save_next_release;
using update::serial_text;
using update::staged_and_sound;

using data::make;
using data::MirrorCounts;
using update::kPlatform;
using update::Manifest;
using update::Patch;
using update::ReleaseChoice;
using update::Server;
using update::Step;
using update::VerifiedFiles;

namespace fs = std::filesystem;

namespace {

// A record that cannot be written costs the next start a full read and nothing else, so its
// error is dropped.
void save_record(VerifiedFiles& verified, const fs::path& file) {
  if (verified.changed()) (void)verified.write(file);
}

// Removes the temporaries that an earlier run, ended by a kill, a crash or a closed window, left
// in the places a job writes to. In the launcher the job holds the launcher home's lock, so none
// of them is a live run's (and the sweep passes over any that a live run still holds). In the
// executable's folder, which others may share, only the launcher's own.
// Gives the number of staged files found in the game directory, which stay for the start to use.
size_t sweep_leftovers(const fs::path& launcher_home, const JobSettings& settings) {
  sweep_temporaries(launcher_home);
  sweep_temporaries(launcher_home / kManifestsDir);
  // Part files lie beside their destinations, in the game directory's folders.
  size_t staged = sweep_temporaries(launcher_home / kGameDir, SweepDepth::Recursive);
  sweep_temporaries(launcher_home / kDataDir, SweepDepth::Recursive);
  if (auto exe = launcher_executable(settings))
    sweep_temporaries(exe->parent_path(), SweepDepth::TopLevel,
                      {exe->filename().native(), old_launcher(*exe).filename().native()});
  return staged;
}

// The digest of the game directory's file `name` as it stands, for a file there is one. The one
// place that asks for it, so that a remembered digest can stand in for reading the file.
std::optional<std::string> local_digest(const fs::path& game, std::string_view name,
                                        const VerifiedFiles& verified) {
  struct stat st {};
  if (::stat((game / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto digest = verified.digest_of(game, name);
  if (!digest) return std::nullopt;
  return *digest;
}

// The listed patch that starts from what the game directory holds for `name`, if any.
const Patch* patch_for(const Manifest& manifest, const fs::path& game, std::string_view name,
                       const VerifiedFiles& verified) {
  if (!manifest.patches.contains(std::string(name))) return nullptr;
  auto digest = local_digest(game, name, verified);
  return digest ? manifest.patch_from(name, *digest) : nullptr;
}

// Each update server's release for this launcher: the download URLs, separated by spaces, each
// followed by "/macos".
std::vector<std::string> release_bases(std::string_view download_urls) {
  std::vector<std::string> bases;
  for (size_t at = 0; at < download_urls.size();) {
    size_t end = download_urls.find(' ', at);
    if (end == std::string_view::npos) end = download_urls.size();
    if (end > at)
      bases.push_back(std::string(download_urls.substr(at, end - at)) + "/" + std::string(kPlatform));
    at = end + 1;
  }
  return bases;
}

// Brings every stale file of `steps` over and stages it, side by side, by its patch where it has
// one. The largest go first, so that the longest transfer never starts last. Stops at the first
// file that cannot be had.
Result<> download(const Manifest& manifest, std::vector<Step> steps, Server& server, const fs::path& game,
                  ProgressSender& sender, const JobSettings& settings) {
  if (steps.empty()) return {};
  std::stable_sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) {
    return transfer_size(manifest, a) > transfer_size(manifest, b);
  });
  if (auto room = check_space(manifest, steps, game, settings, settings.parallel); !room) return room;
  ProgressLine screen(sender, manifest, steps, settings.control.get());
  server.control(settings.control.get());
  return server.fetch_all(manifest, steps, game, screen, settings.parallel, Server::Placing::Staged);
}

// What the job works with while it brings the game directory up to date.
struct Updating {
  const fs::path& launcher_home;
  const fs::path& game;
  Server& server;
  InstalledSerial& serial;
  VerifiedFiles& verified;
  ProgressSender& sender;
  const JobSettings& settings;
  // Staged files may lie in the game directory from an earlier start: each stale file looks
  // for its own before it is downloaded.
  bool staged_before = false;
  // No release is installed: the player has nothing to play should the servers fail.
  bool first_install = false;
};

// Tells the screen, while the manifest waits for the network, how long it has waited.
class ManifestWait final : public update::Watcher {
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

// Brings the game directory to the release `choice`, all at once: every stale file is
// downloaded and staged first (or found staged by an earlier start), and only then does the
// switch put them all in place and take away what the release no longer lists. Until the
// switch, the game directory holds the installed release as it was, file for file.
// Gives the number of files put in place.
Result<size_t> land(Updating& u, ReleaseChoice& choice) {
  const Manifest& manifest = choice.manifest;
  bool new_release = !release_file_holds(u.launcher_home, kInstalledRelease, choice.signature, choice.text);
  if (new_release) {
    if (auto saved = save_next_release(u.launcher_home, choice.signature, choice.text); !saved)
      return fail(std::move(saved.error()));
  }
  // A manifest of many files weighs megabytes: what the switch needs of it is on disk now.
  std::string().swap(choice.text);

  std::vector<std::string_view> stale = manifest.stale(u.game, u.verified);
  std::vector<Step> steps;
  size_t found = 0;
  for (std::string_view name : stale) {
    if (u.staged_before && staged_and_sound(u.game, name, manifest.files.at(std::string(name)).sha256)) {
      ++found;
      continue;
    }
    steps.push_back({std::string(name), patch_for(manifest, u.game, name, u.verified)});
  }
  size_t patched = std::count_if(steps.begin(), steps.end(), [](const Step& step) { return step.patch; });
  log_line("manifest: serial " + serial_text(manifest.serial) + ", " + std::to_string(manifest.files.size()) +
           " files, " + std::to_string(stale.size()) + " stale (" + std::to_string(patched) + " by patch, " +
           std::to_string(found) + " verified by an earlier start)");
  // The digests go as soon as the kept bytes are sorted: with many files they weigh as much
  // as the steps themselves, through the whole install.
  {
    std::set<std::string> wanted;
    for (const auto& step : steps) wanted.insert(manifest.files.at(step.name).sha256);
    u.server.keep_only(wanted);
  }
  if (auto done = download(manifest, std::move(steps), u.server, u.game, u.sender, u.settings); !done)
    return fail(std::move(done.error()));

  // What the installed release listed and this one does not leaves with the switch; the same
  // release again takes nothing away, and every name it lists is its own.
  std::vector<std::string> dropped;
  std::optional<Manifest> installed;
  if (new_release) {
    if (auto read = read_installed_release(u.launcher_home, u.settings.keys, u.serial.value()); read)
      installed = std::move(*read);
    dropped = dropped_files(manifest, installed ? &*installed : nullptr, u.verified);
  }
  auto ours = [&](std::string_view name) {
    if (!new_release) return true;
    if (installed) return installed->files.contains(std::string(name));
    return u.verified.files().contains(name);
  };
  auto plan = plan_switch(u.game, manifest, stale, std::move(dropped), ours);
  if (!plan) return fail(std::move(plan.error()));
  if (new_release) plan->release = choice.signature;
  bool switching = new_release || !plan->moves.empty() || !plan->removed.empty();
  if (switching) {
    if (auto switched = run_switch(u.launcher_home, u.game, *plan); !switched)
      return fail(std::move(switched.error()));
  }
  for (const auto& move : plan->moves) u.verified.note_installed(u.game, move.name, move.sha256);
  u.verified.stamp_installed();
  u.verified.forget_if([&](const std::string& name) { return !manifest.files.contains(name); });
  // Only now does the game directory hold this release.
  if (manifest.serial) u.serial.installed(*manifest.serial);
  save_record(u.verified, u.launcher_home / kVerifiedFile);
  if (switching) {
    end_switch(u.launcher_home, u.game, *plan);
    log_line("switch: " + std::to_string(plan->moves.size()) + " files put in place, " +
             std::to_string(plan->removed.size()) + " taken away");
  }
  return plan->moves.size();
}

// The release a job brought the game directory to, and the files it put in place.
struct Landed {
  Manifest manifest;
  size_t installed = 0;
};

// Brings the game directory to the newest release the servers give. A release that a server
// lacks a file of, while a newer one is offered (a publisher pruned it under a slow player), is
// given up for the newer one, once.
Result<Landed> update_game(Updating& u) {
  // A first install waits for the network, as a download does; a player who has a release to
  // play is offered it instead.
  ManifestWait wait(u.sender);
  update::Watcher* offline = u.first_install ? &wait : nullptr;
  auto choice = u.server.release(u.settings.keys, u.serial.value(), offline);
  if (!choice) return fail(std::move(choice.error()));
  for (bool followed = false;; followed = true) {
    auto landed = land(u, *choice);
    if (landed) return Landed{std::move(choice->manifest), *landed};
    if (followed || !u.server.lacked_a_file()) return fail(std::move(landed.error()));
    auto newer = u.server.release(u.settings.keys, u.serial.value(), offline);
    if (!newer || newer->manifest.serial <= choice->manifest.serial) return fail(std::move(landed.error()));
    log_failure("a newer release is offered now, serial " + serial_text(newer->manifest.serial) +
                    ", and taken in place of the one a server lacks a file of",
                landed.error());
    choice = std::move(newer);
    u.staged_before = true;
  }
}

// Whether the game directory holds the installed release whole: its signed manifest, and every
// file it lists as it lists it, by the record of verified files where it vouches for a file.
bool installed_whole(const Updating& u) {
  auto installed = read_installed_release(u.launcher_home, u.settings.keys, u.serial.value());
  if (!installed) {
    log_failure("no installed release to offer", installed.error());
    return false;
  }
  auto stale = installed->stale(u.game, u.verified);
  if (!stale.empty())
    log_line("the installed release is not whole: " + std::to_string(stale.size()) + " files differ, " +
             std::string(stale.front()) + " first");
  return stale.empty();
}

}  // namespace

Result<> work(const fs::path& sa, ProgressSender& sender, const JobSettings& settings) {
  auto launcher_home = shell::launcher_home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;

  send_status(sender, "Подготавливаю файлы игры…", 0);
  // A switch that a killed run left is completed (or undone) before anything looks at the game
  // directory.
  if (auto finished = finish_switch(*launcher_home, game); !finished)
    return fail(std::move(finished.error()));
  bool staged_before = sweep_leftovers(*launcher_home, settings) > 0;
  log_line("San Andreas folder: " + path_text(sa));
  MirrorCounts mirrored;
  if (auto made = make(sa, *launcher_home / kDataDir, &mirrored); !made) return made;
  log_line("mirror: " + std::to_string(mirrored.linked) + " files linked, " +
           std::to_string(mirrored.copied) + " copied, " + std::to_string(mirrored.in_place) +
           " in place already");

  send_status(sender, ManifestWait::kChecking, 0);
  // Written however the update ends, so that the hashing done is not lost with a failed
  // download or a lack of room, and before a relaunch can end the process.
  fs::path record = *launcher_home / kVerifiedFile;
  auto verified = VerifiedFiles::read(record);

  // Before anything is fetched: a release older than the one installed would take the game
  // back to it, and with it the launcher itself.
  InstalledSerial serial(*launcher_home, verified);
  log_line(serial.told());

  // The compressed bytes of a download that broke off are kept in the launcher home.
  Server server(release_bases(settings.download_url), settings.extra_roots, *launcher_home, settings.timing);
  struct stat st {};
  bool first_install = ::lstat((*launcher_home / kInstalledRelease).c_str(), &st) != 0;
  Updating updating{*launcher_home, game,     server,        serial,       verified,
                    sender,         settings, staged_before, first_install};
  auto landed = update_game(updating);
  if (!landed) {
    // A player who has the installed release whole plays it, whatever the servers did.
    bool playable = installed_whole(updating);
    save_record(verified, record);
    // The release a failed pass was putting in place stays for the next start to complete it.
    if (!update::switch_pending(*launcher_home)) drop_next_release(*launcher_home);
    if (!playable) return fail(std::move(landed.error()));
    log_job_end_installed(serial.value(), log_text(landed.error()));
    sender.send(Progress{Progress::Ready{"Не удалось обновить: " + screen_text(landed.error())}});
    return {};
  }
  save_record(verified, record);
  // With every file in place no kept bytes are wanted: those of a download that broke off and
  // whose file came later by a patch, for one; nor staged files of another release.
  server.keep_only({});
  if (updating.staged_before) sweep_staged(game);

  const Manifest& manifest = landed->manifest;
  auto updated = self_update(manifest, game, verified, settings);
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
