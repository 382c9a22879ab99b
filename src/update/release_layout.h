// Where things lie in a release: below the update server's base URL for the launcher, and in the
// publisher's release folder, which is served as it stands.
//
//   manifest.json                  the manifest: every file's size and SHA-256, the serial, patches
//   manifest.sig                   its 64-byte Ed25519 signature
//   objects/<sha256>.zst           a file of the client, whole, by the digest of its content
//   objects/<from>-<to>.zst        a patch from the content of digest <from> to that of <to>
//   releases/<serial>.json         the manifests of this and earlier releases (publisher only)
//   publish.lock                   locked by the publisher while it writes (publisher only)
//
// An object's name is taken from its content, so bytes once uploaded never change: a launcher or a
// cache that still holds an earlier manifest finds what it names, or nothing. A manifest without
// an "objects" folder is of the earlier layout, which launchers still read:
//
//   files/<path>.zst               every file of the client, whole
//   patches/<path>/<from>.zst      a patch to <path> from its earlier content of digest <from>
//   history/<digest>.zst           earlier contents that patches start from (publisher only)
//
// Which of these a manifest's entry names: file_request and patch_request (manifest.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace update {

// The platform's folder below the download base URL: a release for this launcher lies at
// "<download URL>/macos".
inline constexpr std::string_view kPlatform = "macos";

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kSignatureFile = "manifest.sig";
inline constexpr std::string_view kZstExtension = ".zst";

// The objects folder that the publisher names in its manifests.
inline constexpr std::string_view kObjectsDir = "objects";

// "<objects>/<sha256>.zst": a whole file, by the digest of its content.
inline std::string object_path(std::string_view objects, std::string_view sha256) {
  return std::string(objects) + "/" + std::string(sha256) + std::string(kZstExtension);
}

// "<objects>/<from>-<to>.zst": the patch from the content of digest `from` to that of `to`.
inline std::string patch_object_path(std::string_view objects, std::string_view from, std::string_view to) {
  return std::string(objects) + "/" + std::string(from) + "-" + std::string(to) + std::string(kZstExtension);
}

// "releases/<serial>.json": the manifest of one release, kept by the publisher so that pruning
// spares what recent releases name.
inline constexpr std::string_view kReleasesDir = "releases";
inline std::string release_record_path(std::uint64_t serial) {
  return std::string(kReleasesDir) + "/" + std::to_string(serial) + ".json";
}

// The lock file of the publisher's release folder: one run at a time writes there. Never
// uploaded, and never removed (a run that removed it could lock a file that the next run no
// longer finds).
inline constexpr std::string_view kPublishLockFile = "publish.lock";

// The earlier layout, by path.
// "files/<name>.zst": the whole file listed as `name`.
inline constexpr std::string_view kFilesDir = "files";
inline std::string file_path(std::string_view name) {
  return std::string(kFilesDir) + "/" + std::string(name) + std::string(kZstExtension);
}

// "patches/<name>/<from>.zst": the patch to `name` from its content of digest `from`.
inline constexpr std::string_view kPatchesDir = "patches";
inline std::string patch_path(std::string_view name, std::string_view from) {
  return std::string(kPatchesDir) + "/" + std::string(name) + "/" + std::string(from) +
         std::string(kZstExtension);
}

// "history/<digest>.zst": an earlier content, by its digest.
inline constexpr std::string_view kHistoryDir = "history";
inline std::string history_path(std::string_view digest) {
  return std::string(kHistoryDir) + "/" + std::string(digest) + std::string(kZstExtension);
}

}  // namespace update
