// Checking a release: a release folder as a launcher would read it, and more; or a hosted release
// over HTTP(S) as a launcher sees it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "update/manifest.h"

namespace publish {

// Every problem of a published release folder: signature (one that does not match says whether
// it is the signature of another release the folder records, or of none of them), missing files, files that
// do not decode to their digest (or that a launcher would refuse to decode), patches that are missing, of
// another digest or size than listed, or that do not decode from their earlier content (where the folder
// holds it) to their file's digest. Empty when the release is whole.
std::vector<std::string> verify(std::span<const update::PublicKey> keys, const std::filesystem::path& dir);
std::vector<std::string> verify(const update::PublicKey& key, const std::filesystem::path& dir);

struct Hosted {
  // The manifest and its signature from this release folder rather than from the server: what
  // is about to go up, checked against the objects that are up already.
  std::optional<std::filesystem::path> local;
  // Every object downloaded whole: a file decoded and its digest checked, a patch's digest.
  bool full = false;
  // A release folder whose manifest was checked against the objects at this URL moments before
  // (the upload's step before it sends the manifest): when the server now serves that very
  // manifest and signature, its objects are not asked for again. Another manifest served (a
  // cache that keeps the earlier one) is checked whole as ever.
  std::optional<std::filesystem::path> checked;
  std::string extra_roots{};  // PEM trusted beside the built-in roots (tests only)
};

// Every problem of the release hosted at `download_url` (the launcher's download URL: the release
// lies at "<download_url>/macos"), through the launcher's own HTTP client: the manifest that a
// key of `keys` must vouch for, and every object it names present with its listed size (with
// `full`, as above). Each problem names its object. Empty when the release is whole.
std::vector<std::string> verify_hosted(std::span<const update::PublicKey> keys,
                                       const std::string& download_url, const Hosted& options);

// The same, with the manifest checked once its signature matched.
struct HostedCheck {
  std::vector<std::string> problems;
  std::optional<update::Manifest> manifest;
};
HostedCheck check_hosted(std::span<const update::PublicKey> keys, const std::string& download_url,
                         const Hosted& options);

// The release that players of `download_url` hold before `checked` goes out, to count what it
// costs them: with a release folder (`options.local`), the release the server serves now when
// it is older than `checked` and a key vouches for it, else the one the folder records last
// before `checked`. None without a folder, or when neither is there.
std::optional<update::Manifest> release_before(std::span<const update::PublicKey> keys,
                                               const std::string& download_url, const Hosted& options,
                                               const update::Manifest& checked);

}  // namespace publish
