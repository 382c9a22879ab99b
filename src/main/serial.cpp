#include "main/serial.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include "files.h"
#include "home_files.h"
#include "text.h"

namespace shell {

namespace fs = std::filesystem;

std::string encode_serial(std::uint64_t serial) { return std::to_string(serial) + "\n"; }

std::optional<std::uint64_t> parse_serial(std::string_view bytes) {
  if (!bytes.ends_with('\n')) return std::nullopt;
  bytes.remove_suffix(1);
  std::uint64_t serial = 0;
  auto [end, ec] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), serial);
  if (ec != std::errc() || end != bytes.data() + bytes.size() || bytes.empty()) return std::nullopt;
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
    std::error_code ec;
    fs::remove_all(file, ec);
    if (ec) return fail(Error::os(ec).context(path_text(file)));
  }
  if (auto replaced = replace_file(file, encode_serial(serial)); !replaced)
    return fail(std::move(replaced.error()).context(path_text(file)));
  return {};
}

}  // namespace shell
