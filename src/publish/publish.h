// Publishing a release: every file of a client folder compressed into a release folder (see
// release_layout.h) as an object named by its content, with patches from the earlier contents of
// changed files, the serial, and the manifest written last, signed or left for a signing machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "error.h"
#include "publish/cost.h"
#include "publish/keys.h"
#include "publish/options.h"
#include "update/manifest.h"

namespace publish {

struct Summary {
  std::uint64_t serial = 0;
  size_t files = 0, reused = 0, compressed = 0;
  size_t patches = 0, patches_made = 0;  // listed in the manifest; of those, made by this run
  size_t pruned = 0;                     // objects (and files, patches and history of the earlier layout)
  size_t pruned_releases = 0;            // records of releases older than those kept
  std::uint64_t bytes = 0, packed = 0;
  size_t remade = 0;  // objects that stood at their name without holding what it says, made again
  Cost cost;
};

// Publishes every regular file below `options.from` into `options.to`, signed with `key`. A
// client folder that cannot be read whole (a folder that cannot be listed, a file that cannot be
// read), names the launcher would refuse, names needing URL escapes, links and special files
// stop it before anything is written, each named as it lies in the folder; and so does a
// `serial` not higher than that of the release in `to`.
//
// Each file becomes the object of its content, "objects/<sha256>.zst", its digest taken from the
// very bytes compressed: a file that changes while it is read is refused, and its object is not
// named. An object that stands whole already is reused, never written again; one that does not
// decode to its name's digest is made again, in one step. Each changed file gets patches from
// its earlier contents, "objects/<from>-<to>.zst": the one it had, then those its earlier
// patches start from, up to `patch_history` of them, wherever the folder holds their objects. A
// patch is listed only when it is smaller than half of the file's whole object; an unchanged
// file keeps its patches. The manifest is kept in "releases/<serial>.json", then written as
// "manifest.json", then signed as "manifest.sig". `prune` then removes every object that
// neither the new release nor the `keep` releases recorded before it name, nor a patch of the
// new release starts from, and the records older than those. A release folder of the earlier
// layout ("files/", "patches/", "history/") is taken over into objects first; its files stay
// until pruning takes them. Nothing of a failed run is named but whole objects and patches.
// One run at a time: `to` is locked (lock.h) from before its release is read until the last
// file is written or pruned, and a run under way there refuses this one at once.
Result<Summary> publish(const SecretKey& key, const Options& options);

// The same with no signature: "manifest.sig" is removed before the new manifest is written, so
// that no signature stands beside a manifest it does not vouch for. `sign_release` signs it.
Result<Summary> publish_unsigned(const Options& options);

// Publishes again, under a new serial (as `publish` gives it), the files of the earlier release
// `to` that `options.to` records ("releases/<to>.json"), signed with `key` (none: unsigned, as
// `publish_unsigned`). No object is compressed: each must stand whole in the folder (one that is
// missing or damaged stops it before the manifest). A file whose content differs from the one
// the release in the folder has gets patches from that content (and from those its patches start
// from) where they pay, as `publish` makes them. `options.from` is not read.
Result<Summary> roll_back(const SecretKey* key, const Options& options, std::uint64_t to);

// The manifest of the release folder `dir` as it is to be signed: its exact text and what it says.
struct Unsigned {
  std::string text;
  update::Manifest manifest;
};
Result<Unsigned> release_to_sign(const std::filesystem::path& dir);

// Writes the signature of `release.text` by `key` as "manifest.sig" of `dir`.
Result<> sign_release(const SecretKey& key, const std::filesystem::path& dir, const Unsigned& release);

}  // namespace publish
