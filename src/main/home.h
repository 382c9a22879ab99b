// The launcher home, "Library/Application Support/VelmorDrovask" in the user's home folder,
// the one setting kept there in "settings.json" (the San Andreas folder), the serial of the
// release installed in its game directory, and the lock that keeps a second launcher out of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "handles.h"
#include "home_files.h"

// A settings file is a few hundred bytes; anything longer is not one.
inline constexpr size_t kSettingsLimit = 1 << 20;
// The highest serial of a release the game directory was brought to, as decimal digits and a
// line feed; twenty digits and the line feed hold every serial.
inline constexpr size_t kSerialLimit = 21;

struct Settings {
  std::optional<std::filesystem::path> sa;
};

// The launcher home: kHomeBelowUser below the user's home folder, which is $HOME when set and
// not empty, else the user database's. Fails with "no folder for the game's data" when neither
// gives one. Creates nothing.
Result<std::filesystem::path> home();

// The file's bytes for `settings`: a two-space pretty JSON object {"sa": …}. Fails with
// "path contains invalid UTF-8 characters" for a path that is not valid UTF-8.
Result<std::string> encode_settings(const Settings& settings);

// Reads "settings.json" content strictly: one JSON value, either an object whose "sa" is a
// string or null (other keys skipped, "sa" twice refused) or an array of exactly that value.
Result<Settings> parse_settings(std::string_view bytes);

// The remembered folder from the launcher home; empty on any failure, which is never shown.
// Only a regular "settings.json" of at most `kSettingsLimit` bytes is read: a FIFO, a device or
// a larger file there counts as no folder, at once.
Settings read_settings();

// Creates the launcher home with its parents and replaces "settings.json" in one step: a save
// that fails part way leaves the previous file as it was.
Result<> save_settings(const Settings& settings);

// One launcher per launcher home: an exclusive `flock` on "launcher.lock" there, held while `fd`
// stays open and never handed to a started program. The system lets it go with the process,
// however that ends.
struct HomeLock {
  enum class State {
    Held,         // this launcher holds it
    Busy,         // another launcher holds it
    Unavailable,  // no lock can be had here; the launcher runs without one
  };
  State state = State::Unavailable;
  Fd fd;
};

// Creates the launcher home when it is missing and takes its lock without waiting. Anything but
// a regular file at the lock path (a folder, a link, a FIFO) is removed and a lock file made in
// its place; a link is never followed. When the lock file cannot be opened or locked at all (no
// home folder, a home that cannot be created or written, a file system without locks), the
// state is Unavailable: such a home mostly cannot be written by a second launcher either, and
// refusing to start on a guess would shut the player out for good.
HomeLock lock_home();

// The serial kept in `launcher_home`, or none. A file that is not a regular file of at most a
// number's length holding digits and a line feed counts as none: only someone who can write the
// launcher home can damage it, and they could as well change the game directory itself, so
// refusing every release for ever would protect nothing and shut the player out. The record of
// verified files keeps a second copy, so that a file damaged by accident loses nothing.
std::optional<std::uint64_t> read_serial(const std::filesystem::path& launcher_home);

// The file's content for `serial`, and the strict reader of it.
std::string encode_serial(std::uint64_t serial);
std::optional<std::uint64_t> parse_serial(std::string_view bytes);

// Replaces the kept serial in one step (a fresh file beside it, flushed, renamed over it),
// whatever stands at its name: a link or a FIFO is replaced by the rename, a folder removed first.
Result<> save_serial(const std::filesystem::path& launcher_home, std::uint64_t serial);
