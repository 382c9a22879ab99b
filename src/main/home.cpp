#include "home.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "files.h"

namespace fs = std::filesystem;

Result<fs::path> home() {
  std::string dir;
  if (const char* env = std::getenv("HOME"); env && *env) {
    dir = env;
  } else {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
      buffer.resize(buffer.size() * 2);
    if (found && found->pw_dir) dir = found->pw_dir;
  }
  if (dir.empty()) return fail("no folder for the game's data");
  return fs::path(dir) / kHomeBelowUser;
}

Result<std::string> encode_settings(const Settings& settings) {
  nlohmann::json doc = nlohmann::json::object();
  doc["sa"] = settings.sa ? nlohmann::json(settings.sa->native()) : nlohmann::json(nullptr);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::type_error&) {
    return fail("path contains invalid UTF-8 characters");
  }
}

namespace {

// A SAX handler that accepts exactly the settings forms and keeps only "sa". Any other shape
// stops the parse.
class SettingsReader {
 public:
  using json = nlohmann::json;
  Settings settings;

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool) { return scalar(Kind::Other); }
  bool number_integer(json::number_integer_t) { return scalar(Kind::Other); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(Kind::Other); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(Kind::Other); }
  bool string(std::string& s) { return scalar(Kind::String, &s); }
  bool binary(json::binary_t&) { return scalar(Kind::Other); }
  bool start_object(std::size_t) { return open(Top::Object); }
  bool start_array(std::size_t) { return open(Top::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (depth_ == 1 && k == "sa") {
      if (seen_sa_) return false;
      seen_sa_ = want_sa_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Top { None, Object, Array };

  // Whether the value now starting, at the top container's level, is the folder.
  bool is_sa_value() {
    if (top_ == Top::Array) return ++elements_ == 1;
    bool sa = want_sa_;
    want_sa_ = false;
    return sa;
  }
  enum class Kind { Null, String, Other };
  bool scalar(Kind kind, const std::string* text = nullptr) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    if (top_ == Top::Array && elements_ >= 1) return false;
    if (!is_sa_value()) return true;
    if (kind == Kind::Other) return false;
    if (kind == Kind::String) settings.sa = fs::path(*text);
    else settings.sa.reset();
    return true;
  }
  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1) {
      if (top_ == Top::Array) return false;  // the one element must be a string or null
      if (is_sa_value()) return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return depth_ != 0 || top_ != Top::Array || elements_ == 1;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  size_t elements_ = 0;
  bool want_sa_ = false;
  bool seen_sa_ = false;
};

}  // namespace

Result<Settings> parse_settings(std::string_view bytes) {
  // The reader skips a byte-order mark by itself; the file never has one, so it is refused.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("invalid settings");
  SettingsReader reader;
  if (!nlohmann::json::sax_parse(bytes, &reader)) return fail("invalid settings");
  return std::move(reader.settings);
}

Settings read_settings() {
  auto dir = home();
  if (!dir) return {};
  auto bytes = read_regular_file(*dir / kSettingsFile, kSettingsLimit);
  if (!bytes) return {};
  auto settings = parse_settings(*bytes);
  return settings ? std::move(*settings) : Settings{};
}

Result<> save_settings(const Settings& settings) {
  auto dir = home();
  if (!dir) return fail(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail_os(ec);
  auto bytes = encode_settings(settings);
  if (!bytes) return fail(std::move(bytes.error()));
  return replace_file(*dir / kSettingsFile, *bytes);
}

namespace {

// Removes what stands at the lock path when it is not a regular file (a folder, a link, a FIFO).
// Two launchers may find it broken at once, and one may already have put a fresh lock file there
// and hold it: a lock on the launcher home's folder lets one of them look and remove at a time,
// so a regular file is never removed. False when the path cannot be cleared.
bool clear_lock_path(const fs::path& dir, const fs::path& path) {
  Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || ::flock(folder.get(), LOCK_EX) != 0) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode)) return true;
  std::error_code ec;
  // Not followed: a link goes, never what it names.
  fs::remove_all(path, ec);
  return !ec;
}

}  // namespace

HomeLock lock_home() {
  auto dir = home();
  if (!dir) return {};
  std::error_code ec;
  fs::create_directories(*dir, ec);  // a failure shows in the open below
  fs::path path = *dir / kLockFile;
  // A few rounds: another launcher may clear the path between this one's look and its open.
  for (int round = 0; round < 3; ++round) {
    // Read-only is enough for flock, and opens a lock file that exists on a read-only home too.
    // No link is followed, and a FIFO cannot hold the open.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return {errno == EWOULDBLOCK ? HomeLock::State::Busy : HomeLock::State::Unavailable, Fd()};
      return {HomeLock::State::Held, std::move(fd)};
    }
    fd = Fd();
    // Only something other than a regular file is replaced. A regular file that cannot be
    // opened, or a home in which none can be made, leaves the launcher unlocked once the rounds
    // are over.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !clear_lock_path(*dir, path)) return {};
  }
  return {};
}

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
    if (ec) return fail_os(ec);
  }
  return replace_file(file, encode_serial(serial));
}
