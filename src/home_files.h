// File names used in the launcher home, "Library/Application Support/VelmorDrovask" below the
// user's home folder: every file and folder the launcher keeps there, named in this one place.
//
//   settings.json          the San Andreas folder the player chose
//   launcher.lock          held by the launcher that works in this home (one at a time)
//   serial                 the serial of the release installed in game/
//   installed-release      the signed manifest of that release
//   next-release           the signed manifest of the release a switch puts in place
//   switch-journal         what a switch puts where, while it runs (update/release_switch.h)
//   verified-files         the record of the game directory's verified files
//   <digest>.zst           compressed bytes of a download that broke off, kept for the next try
//   manifests/             the last signed manifest of each update server, so that the next start
//                          asks the server only whether it changed
//   data/                  the mirror of the San Andreas data, handed to the game as SA_DIR
//   game/                  the game client: drovask-client, models/, and the launcher file
//
// Temporaries in any of these folders have their own form (temporary.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The launcher home below the user's home folder.
inline std::filesystem::path launcher_home_below(const std::filesystem::path& user_home) {
  return user_home / "Library/Application Support/VelmorDrovask";
}

// Files of the launcher home.
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kLockFile = "launcher.lock";
inline constexpr std::string_view kSerialFile = "serial";
inline constexpr std::string_view kVerifiedFile = "verified-files";
// The signed manifest of the release installed in game/, and of the one a switch puts there: its
// 64-byte signature, then its bytes.
inline constexpr std::string_view kInstalledRelease = "installed-release";
inline constexpr std::string_view kNextRelease = "next-release";
inline constexpr std::string_view kSwitchJournal = "switch-journal";
// Kept bytes of the download of content with digest `digest` (64 lower-case hex digits):
// "<digest>.zst"; and the digest a file name of that form holds, or none for any other name.
inline constexpr std::string_view kKeptExtension = ".zst";
inline std::filesystem::path kept_file(const std::filesystem::path& home, std::string_view digest) {
  return home / (std::string(digest) + std::string(kKeptExtension));
}
// A large file fetched in ranges keeps its compressed bytes each at its own offset (a sparse
// file while they come), "<digest>.ranged.zst", and which ranges are whole in "<digest>.ranges".
inline constexpr std::string_view kRangedExtension = ".ranged.zst";
inline constexpr std::string_view kRangesExtension = ".ranges";
inline std::filesystem::path kept_ranged_file(const std::filesystem::path& home, std::string_view digest) {
  return home / (std::string(digest) + std::string(kRangedExtension));
}
inline std::filesystem::path kept_ranges_record(const std::filesystem::path& home, std::string_view digest) {
  return home / (std::string(digest) + std::string(kRangesExtension));
}
inline std::optional<std::string> kept_digest(std::string_view name) {
  std::string_view digest;
  for (std::string_view extension : {kRangedExtension, kRangesExtension, kKeptExtension}) {
    if (!name.ends_with(extension)) continue;
    digest = name.substr(0, name.size() - extension.size());
    break;
  }
  if (digest.size() != 64) return std::nullopt;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return std::string(digest);
}

// The last signed manifest and signature that the update server `server` (an id of its URL)
// gave, each as the server's validator of the bytes, a line feed and the bytes:
// "manifests/<server>.json" and "manifests/<server>.sig".
inline constexpr std::string_view kManifestsDir = "manifests";
inline std::filesystem::path kept_manifest(const std::filesystem::path& home, std::string_view server,
                                           std::string_view extension) {
  return home / kManifestsDir / (std::string(server) + std::string(extension));
}

// Its folders: the data directory and the game directory.
inline constexpr std::string_view kDataDir = "data";
inline constexpr std::string_view kGameDir = "game";
// In the game directory: the client the Play button starts, the folder of its models, and the
// launcher file that replaces the running launcher.
inline constexpr std::string_view kClientFile = "drovask-client";
inline constexpr std::string_view kModelsDir = "models";
inline constexpr std::string_view kLauncherFile = "VelmorDrovask";
