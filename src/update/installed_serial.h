// The serial of the release installed in the game directory: read, compared and kept here alone.
// It is kept twice in the launcher home, in a file of its own ("serial") and in the record of
// verified files, so that one damaged copy does not lose it; the higher copy that can be read
// counts. A launcher never takes a release older than the one it installed. Used on the job's
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/verified.h"

namespace update {

// The file's content for `serial`, and the strict reader of it.
std::string encode_serial(std::uint64_t serial);
std::optional<std::uint64_t> parse_serial(std::string_view bytes);

// The serial in the file of `launcher_home`, or none. A file that is not a regular file of at
// most a number's length holding digits and a line feed counts as none: only someone who can
// write the launcher home can damage it, and they could as well change the game directory
// itself, so refusing every release for ever would protect nothing and shut the player out.
std::optional<std::uint64_t> read_serial(const std::filesystem::path& launcher_home);

// Replaces the serial file in one step (a fresh file beside it, flushed, renamed over it),
// whatever stands at its name: a link or a FIFO is replaced by the rename, a folder removed first.
// An error names the file.
Result<> save_serial(const std::filesystem::path& launcher_home, std::uint64_t serial);

// Whether a verified manifest may be installed over the release of serial `installed`: not when
// its serial is lower ("the manifest is older than the installed release ({} < {})"), nor when it
// has none once one is installed ("the manifest has no serial"). The same serial again is the
// same release served again, and accepted.
Result<> check_serial(const Manifest& manifest, std::optional<std::uint64_t> installed);
// The same for a manifest of serial `serial` (none: it has none).
Result<> check_serial(std::optional<std::uint64_t> serial, std::optional<std::uint64_t> installed);

// "12", or "none".
std::string serial_text(std::optional<std::uint64_t> serial);

// The installed serial of a job: both copies read at its start, and kept anew once the game
// directory holds another release.
class InstalledSerial {
 public:
  // Reads the file of `launcher_home` and the copy in `record`, which outlives this object; the
  // record's copy is raised to the higher one at once, so that the record written at the job's
  // end holds it whatever happens meanwhile.
  InstalledSerial(std::filesystem::path launcher_home, VerifiedFiles& record);

  // The higher copy that could be read, or none.
  std::optional<std::uint64_t> value() const { return value_; }
  // "installed serial: {} in its file, {} in the record of verified files", as both were read.
  std::string told() const;

  // The game directory now holds the release of `serial`: the record's copy says so (written
  // with the record), and so does the file, written at once when it said otherwise. A file that
  // cannot be written costs nothing while the record holds the serial.
  void installed(std::uint64_t serial);

 private:
  std::filesystem::path launcher_home_;
  VerifiedFiles& record_;
  std::optional<std::uint64_t> in_file_, in_record_, value_;
};

}  // namespace update
