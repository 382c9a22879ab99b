#include "job.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "download_progress.h"
#include "home.h"
#include "home_files.h"
#include "mirror.h"
#include "release_layout.h"
#include "self_update.h"
#include "serial.h"
#include "server.h"
#include "space.h"
#include "step.h"
#include "temporary.h"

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
  sweep_temporaries(launcher_home / kGameDir);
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

// Brings every stale file up to date, by its patch where it has one, and notes each file
// installed in `verified`. Stops at the first file that cannot be had.
Result<> install(const Manifest& manifest, const std::vector<Step>& steps, Server& server,
                 const fs::path& game, VerifiedFiles& verified, ProgressSender& sender,
                 const JobSettings& settings) {
  if (steps.empty()) return {};
  if (auto room = check_space(manifest, steps, game, settings); !room) return room;
  Downloads downloads(sender, manifest, steps);
  auto progress = [&](std::uint64_t done) { downloads.update(done); };
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const Entry& entry = manifest.files.at(step.name);
    downloads.start(i);
    // Whatever goes wrong with a patch, the whole file comes at once, with no word of it.
    bool patched = step.patch && server.patch(manifest, step.name, game, *step.patch, progress);
    if (!patched) {
      if (step.patch) downloads.fall_back(entry.size);
      if (auto fetched = server.fetch(manifest, step.name, game, progress); !fetched) return fetched;
    }
    verified.note_installed(game, step.name, entry.sha256);
  }
  return {};
}

}  // namespace

Result<> work(const fs::path& sa, ProgressSender& sender, const JobSettings& settings) {
  auto launcher_home = home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;

  send_status(sender, "Подготавливаю файлы игры…", 0);
  sweep_leftovers(*launcher_home, settings);
  if (auto made = make(sa, *launcher_home / kDataDir); !made) return made;

  send_status(sender, "Проверяю обновления…", 0);
  // The compressed bytes of a download that broke off are kept in the launcher home.
  Server server(settings.download_url + "/" + std::string(kPlatform), settings.extra_roots, *launcher_home,
                settings.timing);
  auto manifest = server.manifest(settings.key);
  if (!manifest) return fail(std::move(manifest.error()));

  // Written however the installing ends, so that the hashing done is not lost with a failed
  // download or a lack of room, and before a relaunch can end the process.
  fs::path record = *launcher_home / kVerifiedFile;
  auto verified = VerifiedFiles::read(record);

  // Before anything is fetched: a release older than the one installed would take the game
  // back to it, and with it the launcher itself. The serial is kept twice, in its own file and
  // in the record, so that one damaged file does not turn this off; the higher one readable
  // counts (an empty optional is lower than any serial).
  auto in_file = read_serial(*launcher_home);
  auto kept = std::max(in_file, verified.serial());
  if (auto current = check_serial(*manifest, kept); !current) return current;
  if (kept) verified.keep_serial(*kept);

  std::vector<Step> steps;
  for (std::string_view name : manifest->stale(game, verified))
    steps.push_back({std::string(name), patch_for(*manifest, game, name, verified)});
  std::set<std::string> wanted;
  for (const auto& step : steps) wanted.insert(manifest->files.at(step.name).sha256);
  server.keep_only(wanted);
  auto installed = install(*manifest, steps, server, game, verified, sender, settings);
  verified.stamp_installed();
  // Only now does the game directory hold this release.
  if (installed && manifest->serial) verified.keep_serial(*manifest->serial);
  save_record(verified, record);
  if (!installed) return installed;
  // A serial file that cannot be written costs nothing while the record holds the serial; the
  // launcher runs on.
  if (manifest->serial && in_file != manifest->serial) (void)save_serial(*launcher_home, *manifest->serial);
  // With every file in place no kept bytes are wanted: those of a download that broke off and
  // whose file came later by a patch, for one.
  server.keep_only({});

  auto relaunched = self_update(*manifest, game, verified, sender, settings);
  if (!relaunched) return fail(std::move(relaunched.error()));
  if (!*relaunched) sender.send(Progress{Progress::Ready{}});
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
  try {
    sender.send(Progress{Progress::Failed{std::move(failure)}});
  } catch (...) {
    // Without memory even for the message the screen keeps its last step; the process lives on.
  }
}

void run_job(const JobSettings& settings, fs::path sa, ProgressSender sender) {
  run_guarded(sender, [&] { return work(sa, sender, settings); });
}
