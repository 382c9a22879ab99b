#include "job.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <set>

#include "digest.h"
#include "files.h"
#include "home.h"
#include "mirror.h"
#include "process.h"
#include "server.h"
#include "temporary.h"

namespace fs = std::filesystem;

namespace {

void status(ProgressSender& sender, std::string text, float fraction, std::string detail = {}) {
  sender.send(Progress{Progress::Status{std::move(text), fraction, std::move(detail)}});
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t saturated_sum(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Free bytes for an ordinary user on the file system of `path`, or of its nearest existing
// parent: the game directory does not exist before the first download.
Result<std::uint64_t> free_space(fs::path path) {
  for (;;) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) == 0)
      return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
    if (errno != ENOENT || !path.has_relative_path()) return fail_os(errno);
    path = path.parent_path();
  }
}

// One stale file, and the patch that brings it up to date when there is one.
struct Step {
  std::string name;
  const Patch* patch = nullptr;
};

// The stale files need room for each of them, for the largest once more while it and its part
// file stand side by side, and for the largest compressed file kept beside them or patch held
// while it is applied (one at a time: a patch is gone before its file falls back to a whole
// download).
Result<> check_space(const Manifest& manifest, const std::vector<Step>& steps, const fs::path& game,
                     const JobSettings& settings) {
  std::uint64_t need = 0, largest = 0, largest_packed = 0;
  for (const auto& step : steps) {
    const Entry& entry = manifest.files.at(step.name);
    need = saturated_sum(need, entry.size);
    largest = std::max(largest, entry.size);
    largest_packed = std::max({largest_packed, entry.packed, step.patch ? step.patch->size : 0});
  }
  need = saturated_sum(saturated_sum(need, largest), largest_packed);
  auto free = settings.free_space ? settings.free_space(game) : free_space(game);
  // Unknown room is no reason to stop: a disk that fills says so when it does.
  if (!free || *free >= need) return {};
  return fail("Недостаточно места на диске: нужно " + std::to_string(need / kMiB + (need % kMiB != 0)) +
              " МБ, свободно " + std::to_string(*free / kMiB) + " МБ.");
}

// The downloads' progress as the player reads it. Each file starts with the message
// "Скачиваю {}" at the fraction i/n; while it downloads, further messages, at most ten a
// second, move the bar within its share, and the line under the bar tells the megabytes done
// of all and the speed over the last few seconds. Neither ever goes back. A file brought up to
// date by a patch counts the patch's bytes, until it falls back to the whole file.
class Downloads {
 public:
  Downloads(ProgressSender& sender, const Manifest& manifest, const std::vector<Step>& steps)
      : sender_(sender) {
    for (const auto& step : steps) {
      names_.push_back(step.name);
      sizes_.push_back(step.patch ? step.patch->size : manifest.files.at(step.name).size);
      total_ = saturated_sum(total_, sizes_.back());
    }
  }

  // The file now downloading is fetched whole after all, with `size` bytes to decode.
  void fall_back(std::uint64_t size) {
    total_ = saturated_sum(total_ - sizes_[file_], size);
    sizes_[file_] = size;
    last_decoded_.reset();
  }

  void start(size_t i) {
    if (i > 0) finished_ = saturated_sum(finished_, sizes_[i - 1]);
    file_ = i;
    last_decoded_.reset();
    fraction_ = static_cast<float>(i) / static_cast<float>(names_.size());
    send();
  }

  void update(std::uint64_t decoded) {
    // Speed counts what came over the network: not the first report of a file, which may
    // hold the kept bytes of an earlier try, nor a fall back to byte 0.
    if (last_decoded_ && decoded > *last_decoded_) counted_ += decoded - *last_decoded_;
    last_decoded_ = decoded;
    auto now = Clock::now();
    if (now - sent_ < kEvery) return;
    std::uint64_t size = sizes_[file_];
    float n = static_cast<float>(names_.size());
    double within = size > 0 ? static_cast<double>(std::min(decoded, size)) / static_cast<double>(size) : 0;
    float next = static_cast<float>(file_ + 1) / n;
    float fraction = static_cast<float>((static_cast<double>(file_) + within) / static_cast<double>(n));
    fraction_ = std::max(fraction_, std::min(fraction, std::nextafter(next, 0.0f)));
    done_ = std::max(done_, saturated_sum(finished_, std::min(decoded, size)));
    send();
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kEvery = std::chrono::milliseconds(100);
  static constexpr auto kSpeedWindow = std::chrono::seconds(3);

  void send() {
    sent_ = Clock::now();
    done_ = std::max(done_, finished_);
    samples_.push_back({sent_, counted_});
    while (samples_.size() > 2 && sent_ - samples_[1].first >= kSpeedWindow) samples_.pop_front();
    double seconds = std::chrono::duration<double>(sent_ - samples_.front().first).count();
    double speed = seconds > 0 ? static_cast<double>(counted_ - samples_.front().second) / seconds : 0;
    status(sender_, "Скачиваю " + names_[file_], fraction_,
           megabytes(static_cast<double>(done_)) + " из " + megabytes(static_cast<double>(total_)) +
               " МБ · " + megabytes(speed) + " МБ/с");
  }

  // One decimal, with the decimal comma of Russian text.
  static std::string megabytes(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", bytes / static_cast<double>(kMiB));
    std::string out = text;
    std::replace(out.begin(), out.end(), '.', ',');
    return out;
  }

  ProgressSender& sender_;
  std::vector<std::string> names_;
  std::vector<std::uint64_t> sizes_;
  std::uint64_t total_ = 0, finished_ = 0, done_ = 0, counted_ = 0;
  size_t file_ = 0;
  float fraction_ = 0;
  std::optional<std::uint64_t> last_decoded_;
  Clock::time_point sent_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// A record that cannot be written costs the next start a full read and nothing else, so its
// error is dropped.
void keep(VerifiedFiles& verified, const fs::path& file) {
  if (verified.changed()) (void)verified.write(file);
}

// The launcher's own executable: the one running, or the one a test names.
Result<fs::path> launcher_executable(const JobSettings& settings) {
  if (settings.executable) return *settings.executable;
  return running_executable();
}

// Where the launcher that a self-update replaces is kept.
fs::path old_launcher(fs::path exe) { return exe.replace_extension("old"); }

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

// True when the launcher was replaced and Relaunch sent.
Result<bool> self_update(const Manifest& manifest, const fs::path& game, const VerifiedFiles& verified,
                         ProgressSender& sender, const JobSettings& settings) {
  fs::path candidate = game / kLauncherFile;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  // Only a launcher that the signed manifest lists has been checked against its digest; any
  // other file there is never run.
  if (!manifest.files.contains(kLauncherFile)) return false;
  auto exe = launcher_executable(settings);
  if (!exe) return fail(std::move(exe.error()));
  auto differs = launcher_differs(game, *exe, verified);
  if (!differs) return fail(std::move(differs.error()));
  if (!*differs) return false;
  auto replaced = replace_executable(candidate, *exe);
  if (!replaced) return fail(std::move(replaced.error()));
  if (!*replaced) return false;
  sender.send(Progress{Progress::Relaunch{*exe}});
  return true;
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

Result<bool> launcher_differs(const fs::path& game, const fs::path& exe, const VerifiedFiles& verified) {
  struct stat candidate {};
  struct stat running {};
  if (::stat((game / kLauncherFile).c_str(), &candidate) != 0) return fail_os(errno);
  if (::stat(exe.c_str(), &running) != 0) return fail_os(errno);
  if (candidate.st_size != running.st_size) return true;
  auto wanted = verified.digest_of(game, kLauncherFile);
  if (!wanted) return fail(std::move(wanted.error()));
  auto have = sha256_of(exe);
  if (!have) return fail(std::move(have.error()));
  return *wanted != *have;
}

Result<bool> replace_executable(const fs::path& candidate, const fs::path& exe) {
  fs::path old = old_launcher(exe);
  auto fresh = create_beside(exe, 0600);
  if (!fresh) {
    int error = fresh.error().code();
    if (error == EROFS || error == EACCES || error == EPERM) return false;
    return fail(std::move(fresh.error()));
  }
  if (auto copied = copy_into(candidate, *fresh); !copied) return fail(std::move(copied.error()));
  // The old launcher gets its second name while it still stands at the path, and the new one
  // takes the path in one rename: the path never names nothing.
  if (link_over(exe, old)) {
    if (auto renamed = fresh->rename_over(exe); !renamed) return fail(std::move(renamed.error()));
    return true;
  }
  // A file system without hard links: the old launcher is moved aside first, and the path is
  // empty between the two renames.
  if (::rename(exe.c_str(), old.c_str()) != 0) {
    int error = errno;
    fresh->discard();
    return fail_os(error);
  }
  if (auto renamed = fresh->rename_over(exe); !renamed) {
    (void)::rename(old.c_str(), exe.c_str());
    return fail(std::move(renamed.error()));
  }
  return true;
}

Result<> work(const fs::path& sa, ProgressSender& sender, const JobSettings& settings) {
  auto launcher_home = home();
  if (!launcher_home) return fail(std::move(launcher_home.error()));
  fs::path game = *launcher_home / kGameDir;

  status(sender, "Подготавливаю файлы игры…", 0);
  sweep_leftovers(*launcher_home, settings);
  if (auto made = make(sa, *launcher_home / kDataDir); !made) return made;

  status(sender, "Проверяю обновления…", 0);
  // The compressed bytes of a download that broke off are kept in the launcher home.
  Server server(settings.download_url + "/" + kPlatform, settings.extra_roots, *launcher_home,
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
  keep(verified, record);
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
