// Where things lie in a release: below the update server's base URL for the launcher, and in the
// publisher's release folder, which is served as it stands.
//
//   manifest.json                  the manifest: every file's size and SHA-256, the serial, patches
//   manifest.sig                   its 64-byte Ed25519 signature
//   files/<path>.zst               every file of the client, whole
//   patches/<path>/<from>.zst      a patch to <path> from its earlier content of digest <from>
//   history/<digest>.zst           earlier contents that patches start from (publisher only)
#pragma once

#include <string>
#include <string_view>

// The platform's folder below the download base URL: a release for this launcher lies at
// "<download URL>/macos".
inline constexpr std::string_view kPlatform = "macos";

inline constexpr std::string_view kManifestFile = "manifest.json";
inline constexpr std::string_view kSignatureFile = "manifest.sig";
inline constexpr std::string_view kZstExtension = ".zst";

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
