#include "update/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "home_files.h"
#include "log.h"
#include "temporary.h"
#include "update/installed_release.h"
#include "update/installed_serial.h"
#include "update/release_layout.h"
#include "update/release_switch.h"
#include "update/server.h"
#include "update/stage.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// A record that cannot be written costs the next start a full read and nothing else, so its
// error is dropped.
void save_record(VerifiedFiles& verified, const fs::path& file) {
  if (verified.changed()) (void)verified.write(file);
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

}  // namespace

// What an update works with while it brings the game directory up to date, read and made by
// `update`: after the mirror, which may take a while, and not by `recover`.
struct Updater::Job {
  Job(const fs::path& launcher_home, const UpdateSettings& settings)
      : verified(VerifiedFiles::read(launcher_home / kVerifiedFile)),
        serial(launcher_home, verified),
        server(release_bases(settings.download_urls), settings.extra_roots, launcher_home, settings.timing) {}

  // Written however the update ends, so that the hashing done is not lost with a failed
  // download or a lack of room, and before a relaunch can end the process.
  VerifiedFiles verified;
  // Before anything is fetched: a release older than the one installed would take the game
  // back to it, and with it the launcher itself.
  InstalledSerial serial;
  // The compressed bytes of a download that broke off are kept in the launcher home.
  Server server;
};

Updater::Updater(fs::path launcher_home, const UpdateSettings& settings)
    : launcher_home_(std::move(launcher_home)), game_(launcher_home_ / kGameDir), settings_(settings) {}

Updater::~Updater() = default;

std::optional<std::uint64_t> Updater::installed_serial() const { return job_->serial.value(); }

const VerifiedFiles& Updater::verified() const { return job_->verified; }

Result<> Updater::recover() {
  // A switch that a killed run left is completed (or undone) before anything looks at the game
  // directory.
  if (auto finished = finish_switch(launcher_home_, game_); !finished)
    return fail(std::move(finished.error()));
  // In the launcher the job holds the launcher home's lock, so none of the temporaries is a
  // live run's (and the sweep passes over any that a live run still holds).
  sweep_temporaries(launcher_home_);
  sweep_temporaries(launcher_home_ / kManifestsDir);
  // Part files lie beside their destinations, in the game directory's folders; staged files
  // stay for this start to use.
  staged_before_ = sweep_temporaries(game_, SweepDepth::Recursive) > 0;
  return {};
}

namespace {

// What the steps of one update share.
struct Pass {
  const fs::path& launcher_home;
  const fs::path& game;
  const UpdateSettings& settings;
  Server& server;
  InstalledSerial& serial;
  VerifiedFiles& verified;
  UpdateHooks& hooks;
  bool& staged_before;
};

// Brings every stale file of `steps` over and stages it, side by side, by its patch where it has
// one. The largest go first, so that the longest transfer never starts last. Stops at the first
// file that cannot be had.
Result<> download(Pass& p, const Manifest& manifest, std::vector<Step> steps) {
  if (steps.empty()) return {};
  std::stable_sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) {
    return transfer_size(manifest, a) > transfer_size(manifest, b);
  });
  return p.hooks.downloads(manifest, steps, [&](Watcher& watcher) {
    p.server.control(p.settings.control);
    return p.server.fetch_all(manifest, steps, p.game, watcher, p.settings.parallel, Server::Placing::Staged);
  });
}

// Brings the game directory to the release `choice`, all at once: every stale file is
// downloaded and staged first (or found staged by an earlier start), and only then does the
// switch put them all in place and take away what the release no longer lists. Until the
// switch, the game directory holds the installed release as it was, file for file.
// Gives the number of files put in place.
Result<size_t> land(Pass& u, ReleaseChoice& choice) {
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
  if (auto done = download(u, manifest, std::move(steps)); !done) return fail(std::move(done.error()));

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

// Brings the game directory to the newest release the servers give. A release that a server
// lacks a file of, while a newer one is offered (a publisher pruned it under a slow player), is
// given up for the newer one, once.
Result<Landed> update_game(Pass& u, bool first_install) {
  // A first install waits for the network, as a download does; a player who has a release to
  // play is offered it instead.
  Watcher* offline = first_install ? &u.hooks.manifest_wait() : nullptr;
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
bool installed_is_whole(const Pass& u) {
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

Result<Landed> Updater::update(UpdateHooks& hooks) {
  job_ = std::make_unique<Job>(launcher_home_, settings_);
  log_line(job_->serial.told());
  // No release is installed: the player has nothing to play should the servers fail.
  struct stat st {};
  bool first_install = ::lstat((launcher_home_ / kInstalledRelease).c_str(), &st) != 0;
  Pass pass{launcher_home_, game_,          settings_, job_->server,
            job_->serial,   job_->verified, hooks,     staged_before_};
  fs::path record = launcher_home_ / kVerifiedFile;
  auto landed = update_game(pass, first_install);
  if (!landed) {
    // A player who has the installed release whole plays it, whatever the servers did.
    whole_ = installed_is_whole(pass);
    save_record(job_->verified, record);
    // The release a failed pass was putting in place stays for the next start to complete it.
    if (!switch_pending(launcher_home_)) drop_next_release(launcher_home_);
    return landed;
  }
  save_record(job_->verified, record);
  // With every file in place no kept bytes are wanted: those of a download that broke off and
  // whose file came later by a patch, for one; nor staged files of another release.
  job_->server.keep_only({});
  if (staged_before_) sweep_staged(game_);
  return landed;
}

}  // namespace update
