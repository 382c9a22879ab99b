// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The signed manifest of the release installed in the game directory, kept in the launcher home
// beside its serial: a start that cannot bring a newer release tells from it, and from the
// record of verified files, whether the game directory holds the installed release whole, and
// then lets the player play it. A switch (release_switch.h) keeps the next release's manifest
// as "next-release" while its files are fetched, and makes it the installed one once all of
// them are in place. Each file holds the 64-byte signature, then the manifest's bytes; neither
// is ever read through a link. Used on the job's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "update/manifest.h"

namespace update {

// Writes "next-release" for the manifest `text` signed by `signature`, in one step. An error
// names the file.
Result<> save_next_release(const std::filesystem::path& launcher_home, std::string_view signature,
                           std::string_view text);

// Whether the release file `name` of `launcher_home` ("installed-release" or "next-release") is
// a regular file whose signature is `signature`: the same manifest. Reads 64 bytes; with `text`,
// also whether the manifest's bytes that follow are `text`, so that a file altered behind its
// signature is told apart (and written anew) rather than kept for ever.
bool release_file_holds(const std::filesystem::path& launcher_home, std::string_view name,
                        std::string_view signature, std::optional<std::string_view> text = std::nullopt);

// Makes "next-release" the installed release, when it holds `signature`; true when it did.
bool take_next_release(const std::filesystem::path& launcher_home, std::string_view signature);

// Removes "next-release".
void drop_next_release(const std::filesystem::path& launcher_home);

// The installed release's manifest, checked with `keys` as any manifest is, and only when its
// serial is `serial`, the installed serial: a file of another release is none. Fails with
// "no installed release" when there is none, or its reader's error.
Result<Manifest> read_installed_release(const std::filesystem::path& launcher_home,
                                        std::span<const PublicKey> keys, std::optional<std::uint64_t> serial);

}  // namespace update
