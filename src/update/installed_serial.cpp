/*
 * Reads, compares and writes the serial of the installed release, which lives in a small text file
 * and in the record of verified files. A job's object reads both copies when it is built and goes
 * by the higher; once a release is in place, it updates the record first and then the file. The
 * comparison that refuses older releases stands apart and takes the installed serial as an
 * argument.
 */
#include "update/installed_serial.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "files.h"
#include "home_files.h"
#include "text.h"

namespace update {

namespace fs = std::filesystem;

std::string encode_serial(std::uint64_t serial) { return std::to_string(serial) + "\n"; }

std::optional<std::uint64_t> parse_serial(std::string_view bytes) {
  if (!bytes.ends_with('\n')) return std::nullopt;
  bytes.remove_suffix(1);
  std::uint64_t serial = 0;
  auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), serial);
  // from_chars refuses a sign, an empty text and a number beyond 64 bits; the end check refuses
  // anything after the digits.
  if (ec != std::errc() || end != bytes.data() + bytes.size() || bytes.empty()) return std::nullopt;
  // "012" reads as 12, which encodes to 3 bytes with its line feed, not the 4 of the file.
  if (encode_serial(serial).size() != bytes.size() + 1) return std::nullopt;  // no leading zeros
  return serial;
}

std::optional<std::uint64_t> read_serial(const fs::path& launcher_home) {
  auto bytes = read_regular_file(launcher_home / kSerialFile, kSerialLimit);
  if (!bytes) return std::nullopt;
  return parse_serial(*bytes);
}

Result<> save_serial(const fs::path& launcher_home, std::uint64_t serial) {
  fs::path file = launcher_home / kSerialFile;
  // The rename below replaces anything but a folder, which would keep every later serial out.
  // The name is the launcher's own, so a folder there goes with what it holds.
  if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // lstat does not follow links, so a link to a folder never gets here and its target is not
    // emptied.
    std::error_code ec;
    fs::remove_all(file, ec);
    if (ec) return fail(Error::os(ec).context(path_text(file)));
  }
  if (auto replaced = replace_file(file, encode_serial(serial)); !replaced)
    return fail(std::move(replaced.error()).context(path_text(file)));
  return {};
}

Result<> check_serial(const Manifest& manifest, std::optional<std::uint64_t> installed) {
  return check_serial(manifest.serial, installed);
}

Result<> check_serial(std::optional<std::uint64_t> serial, std::optional<std::uint64_t> installed) {
  // With nothing installed, even a manifest without a serial passes.
  if (!installed) return {};
  if (!serial) return fail("the manifest has no serial");
  if (*serial < *installed)
    return fail("the manifest is older than the installed release (" + std::to_string(*serial) + " < " +
                std::to_string(*installed) + ")");
  return {};
}

std::string serial_text(std::optional<std::uint64_t> serial) {
  return serial ? std::to_string(*serial) : std::string("none");
}

// The members are initialised in the order the class declares them: both copies must be read
// before the higher is chosen. With 12 in the file and none in the record, the value is 12.
InstalledSerial::InstalledSerial(fs::path launcher_home, VerifiedFiles& record)
    : launcher_home_(std::move(launcher_home)),
      record_(record),
      in_file_(read_serial(launcher_home_)),
      in_record_(record.serial()),
      // An empty optional is lower than any serial.
      value_(std::max(in_file_, in_record_)) {
  // in_record_ keeps what was read, so told() still shows the copies as they differed.
  if (value_) record_.keep_serial(*value_);
}

std::string InstalledSerial::told() const {
  return "installed serial: " + serial_text(in_file_) + " in its file, " + serial_text(in_record_) +
         " in the record of verified files";
}

void InstalledSerial::installed(std::uint64_t serial) {
  record_.keep_serial(serial);
  value_ = serial;
  if (in_file_ != serial) {
    (void)save_serial(launcher_home_, serial);
    // Set even when the write failed, so the same serial is not written again by this object.
    in_file_ = serial;
  }
}

}  // namespace update
