#include "main/job.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "data/mirror.h"
#include "home_files.h"
#include "log.h"
#include "main/home.h"
#include "main/progress_line.h"
#include "main/run_log.h"
#include "main/self_update.h"
#include "main/space.h"
#include "temporary.h"
#include "text.h"
#include "update/installed_serial.h"
#include "update/release_layout.h"
#include "update/server.h"
#include "update/step.h"

namespace shell {

using update::InstalledSerial;
using update::serial_text;

using data::make;
using data::MirrorCounts;
using update::kPlatform;
using update::Manifest;
using update::Patch;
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
void sweep_leftovers(const fs::path& launcher_home, const JobSettings& settings) {
  sweep_temporaries(launcher_home);
  sweep_temporaries(launcher_home / kManifestsDir);
  // Part files lie beside their destinations, in the game directory's folders.
  sweep_temporaries(launcher_home / kGameDir, SweepDepth::Recursive);
  sweep_temporaries(launcher_home / kDataDir, SweepDepth::Recursive);
  if (auto exe = launcher_executable(settings))
    sweep_temporaries(exe->parent_path(), SweepDepth::TopLevel,
                      {exe->filename().native(), old_launcher(*exe).filename().native()});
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

// What the job hears of its downloads: the progress line for the screen, and each file in place,
// noted for the record of verified files.
class Installing final : public update::Watcher {
 public:
  Installing(ProgressLine& screen, const Manifest& manifest, const std::vector<Step>& steps,
             const fs::path& game, VerifiedFiles& verified)
      : screen_(screen), manifest_(manifest), steps_(steps), game_(game), verified_(verified) {}

  void started(size_t i) override { screen_.started(i); }
  void fell_back(size_t i) override { screen_.fell_back(i); }
  void finished(size_t i) override {
    screen_.finished(i);
    const std::string& name = steps_[i].name;
    verified_.note_installed(game_, name, manifest_.files.at(name).sha256);
  }
  void progress(size_t i, std::uint64_t done) override { screen_.progress(i, done); }
  void tick() override { screen_.tick(); }

 private:
  ProgressLine& screen_;
  const Manifest& manifest_;
  const std::vector<Step>& steps_;
  const fs::path& game_;
  VerifiedFiles& verified_;
};

// Brings every stale file up to date, side by side, by its patch where it has one, and notes
// each file installed in `verified`. The largest go first, so that the longest transfer never
// starts last. Stops at the first file that cannot be had.
Result<> install(const Manifest& manifest, std::vector<Step> steps, Server& server, const fs::path& game,
                 VerifiedFiles& verified, ProgressSender& sender, const JobSettings& settings) {
  if (steps.empty()) return {};
  if (auto room = check_space(manifest, steps, game, settings, settings.parallel); !room) return room;
  std::stable_sort(steps.begin(), steps.end(), [&](const Step& a, const Step& b) {
    return transfer_size(manifest, a) > transfer_size(manifest, b);
  });
  ProgressLine screen(sender, manifest, steps);
  Installing installing(screen, manifest, steps, game, verified);
  return server.fetch_all(manifest, steps, game, installing, settings.parallel);
}

}  // namespace

Result<> work(const fs::path& sa, ProgressSender& sender, const JobSettings& settings) {
  auto launcher_home = home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;

  send_status(sender, "Подготавливаю файлы игры…", 0);
  sweep_leftovers(*launcher_home, settings);
  log_line("San Andreas folder: " + path_text(sa));
  MirrorCounts mirrored;
  if (auto made = make(sa, *launcher_home / kDataDir, &mirrored); !made) return made;
  log_line("mirror: " + std::to_string(mirrored.linked) + " files linked, " +
           std::to_string(mirrored.copied) + " copied, " + std::to_string(mirrored.in_place) +
           " in place already");

  send_status(sender, "Проверяю обновления…", 0);
  // Written however the installing ends, so that the hashing done is not lost with a failed
  // download or a lack of room, and before a relaunch can end the process.
  fs::path record = *launcher_home / kVerifiedFile;
  auto verified = VerifiedFiles::read(record);

  // Before anything is fetched: a release older than the one installed would take the game
  // back to it, and with it the launcher itself.
  InstalledSerial serial(*launcher_home, verified);
  log_line(serial.told());

  // The compressed bytes of a download that broke off are kept in the launcher home.
  Server server(release_bases(settings.download_url), settings.extra_roots, *launcher_home, settings.timing);
  auto manifest = server.manifest(settings.keys, serial.value());
  if (!manifest) return fail(std::move(manifest.error()));

  std::vector<Step> steps;
  for (std::string_view name : manifest->stale(game, verified))
    steps.push_back({std::string(name), patch_for(*manifest, game, name, verified)});
  size_t patched = std::count_if(steps.begin(), steps.end(), [](const Step& step) { return step.patch; });
  log_line("manifest: serial " + serial_text(manifest->serial) + ", " +
           std::to_string(manifest->files.size()) + " files, " + std::to_string(steps.size()) + " stale (" +
           std::to_string(patched) + " by patch)");
  // The digests go as soon as the kept bytes are sorted: with many files they weigh as much
  // as the steps themselves, through the whole install.
  {
    std::set<std::string> wanted;
    for (const auto& step : steps) wanted.insert(manifest->files.at(step.name).sha256);
    server.keep_only(wanted);
  }
  size_t stale = steps.size();
  auto done = install(*manifest, std::move(steps), server, game, verified, sender, settings);
  verified.stamp_installed();
  // Only now does the game directory hold this release.
  if (done && manifest->serial) serial.installed(*manifest->serial);
  save_record(verified, record);
  if (!done) return done;
  // With every file in place no kept bytes are wanted: those of a download that broke off and
  // whose file came later by a patch, for one.
  server.keep_only({});

  auto updated = self_update(*manifest, game, verified, settings);
  if (!updated) return fail(std::move(updated.error()));
  log_job_end(updated->relaunch ? JobEnd::Relaunch : JobEnd::Ready, manifest->files.size(), stale,
              manifest->serial);
  if (updated->relaunch) sender.send(Progress{Progress::Relaunch{*updated->relaunch}});
  else sender.send(Progress{Progress::Ready{std::move(updated->note)}});
  return {};
}

void run_guarded(ProgressSender& sender, const std::function<Result<>()>& job) {
  std::string failure;
  try {
    auto done = job();
    if (done) return;
    failure = done.error().text();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "an unknown error";
  }
  log_job_failed(failure);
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
