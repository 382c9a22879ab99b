// The update engine's door: a start's whole update of the game directory, in two calls, for the
// shell's preparation job. Behind it the steps go in this order:
//
//   1. recover a killed switch: complete or undo the switch a killed run left, and sweep the
//      temporaries it left (recover)
//   2. choose the release: the newest signed manifest that the update servers give, not older
//      than the installed one, kept as the next release (update, from here on)
//   3. find what is stale: the files of the game directory that differ from it, each with the
//      patch that leads to it, or found staged by an earlier start
//   4. download and stage: every stale file brought over side by side and staged, after the
//      shell's hook has had its say (the room on the disk) and with its watcher (the bar)
//   5. plan the switch: which staged files move, which files of the installed release go, what
//      of the player's is moved aside
//   6. switch: one short pass puts the release in place, undone should it fail
//   7. record: the files verified, the installed serial, the kept bytes and staged files that
//      are no longer wanted
//
// A release that a server lacks a file of, while a newer one is offered, is given up for the
// newer one once, from step 2. An update that fails leaves the installed release as it was and
// tells whether it is whole, for the player to play it anyway. Errors are those of the step that
// failed, unchanged; the log hears of each step as it goes (log.h). Used on the job's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/download_control.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/step.h"
#include "update/timing.h"
#include "update/transfers.h"
#include "update/verified.h"

namespace update {

// Where the updater finds the releases and how it brings their files; the views point into the
// job's settings, which outlive it.
struct UpdateSettings {
  // Each update server's base, ".../game", most preferred first, separated by spaces.
  std::string_view download_urls;
  // Every key a manifest may be signed with.
  std::span<const PublicKey> keys;
  std::string_view extra_roots{};  // PEM trusted beside the built-in roots (tests only)
  Timing timing{};
  size_t parallel = kParallel;  // downloads at once
  // The player's pause and speed limit for the downloads, or none.
  const DownloadControl* control = nullptr;
};

// What the shell does at the engine's steps: it alone knows the screen and the player's disk.
class UpdateHooks {
 public:
  // Runs the downloads of `steps`, in the order they go.
  using Fetch = std::function<Result<>(Watcher&)>;

  // Hears how long a first install, which has nothing to play meanwhile, has waited for the
  // network to ask for the manifest (Watcher::offline, Watcher::online).
  virtual Watcher& manifest_wait() = 0;
  // Before any of the downloads of `steps` (at least one), in the order they go: fails,
  // without calling `fetch`, to refuse them all (no room on the disk), else calls `fetch` with
  // the watcher that hears of them and gives its result.
  virtual Result<> downloads(const Manifest& manifest, const std::vector<Step>& steps,
                             const Fetch& fetch) = 0;

 protected:
  ~UpdateHooks() = default;
};

// The release a start brought the game directory to, and the files it put in place.
struct Landed {
  Manifest manifest;
  size_t installed = 0;
};

class Updater {
 public:
  // Nothing is read or asked for here. `launcher_home` holds the game directory (kGameDir) and
  // everything the engine keeps.
  Updater(std::filesystem::path launcher_home, const UpdateSettings& settings);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Step 1, before anything looks at the game directory: completes (or undoes) the switch that
  // a killed run left, and removes the temporaries an earlier run, ended by a kill, a crash or a
  // closed window, left in the launcher home, its kept manifests and the game directory. The
  // staged files stay, for `update` to take. Fails when the switch can be neither completed nor
  // undone.
  Result<> recover();

  // Steps 2 to 7: brings the game directory to the newest release the servers give. The record
  // of verified files is written however it ends. A failure leaves the installed release in
  // place, and the next release only where a failed switch left it for the next start.
  Result<Landed> update(UpdateHooks& hooks);

  // After `update` failed: whether the game directory holds the installed release whole, by
  // its signed manifest and the record of verified files, which the player may then play.
  bool installed_whole() const { return whole_; }
  // The installed release's serial, as `update` read it (or put in place).
  std::optional<std::uint64_t> installed_serial() const;
  // The record of verified files, as `update` left it.
  const VerifiedFiles& verified() const;

 private:
  struct Job;

  std::filesystem::path launcher_home_, game_;
  UpdateSettings settings_;
  // Staged files were found in the game directory: each stale file looks for its own before it
  // is downloaded.
  bool staged_before_ = false;
  bool whole_ = false;
  std::unique_ptr<Job> job_;
};

}  // namespace update
