#include "log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "files.h"
#include "user_home.h"

namespace fs = std::filesystem;

namespace {

// The open log. Touched only under g_mutex.
struct Sink {
  Fd fd;
  // The forms of the user's home folder to write as "~", longest first.
  std::vector<std::string> homes;
  bool dropping = false;  // ordinary lines have reached their mark; only the run's end is written
};

std::mutex g_mutex;
std::unique_ptr<Sink> g_sink;

std::string timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  if (!::localtime_r(&now.tv_sec, &local)) return "0000-00-00T00:00:00.000+00:00";
  char text[64];
  size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  long minutes = local.tm_gmtoff / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  std::snprintf(text + n, sizeof text - n, ".%03ld%c%02ld:%02ld", now.tv_nsec / 1'000'000, sign, minutes / 60,
                minutes % 60);
  return text;
}

// Whether `c` may go on a file name past a home folder's last letter, so that "/home/al" is not
// taken for the start of "/home/alice".
bool continues_name(char c) {
  auto u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '.' || u == '_' ||
         u == '-' || u >= 0x80;
}

// `text` with every home folder written as "~" and the characters that would break the line or
// hide from a reader escaped.
std::string cleaned(std::string_view text, const std::vector<std::string>& homes) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    bool hidden = false;
    // A home folder begins a path: not inside another one ("/mnt/backup/home/al").
    bool path_starts = i == 0 || !(continues_name(text[i - 1]) || text[i - 1] == '/');
    for (const std::string& home : homes) {
      if (!path_starts || !text.substr(i).starts_with(home)) continue;
      size_t end = i + home.size();
      if (end < text.size() && continues_name(text[end])) continue;
      out += '~';
      i = end;
      hidden = true;
      break;
    }
    if (hidden) continue;
    auto c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[5];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// One whole line for `text`, timestamp and line feed included.
std::string line_of(std::string_view text, const std::vector<std::string>& homes) {
  // Cleaned before it is cut, so that no cut can leave part of a home folder in the line.
  std::string clean = cleaned(text, homes), suffix;
  if (clean.size() > kLogTextLimit) {
    size_t keep = kLogTextLimit;
    // Cut between characters, never inside one.
    while (keep > 0 && (static_cast<unsigned char>(clean[keep]) & 0xc0) == 0x80) --keep;
    suffix = " … (" + std::to_string(clean.size() - keep) + " more bytes)";
    clean.resize(keep);
  }
  return timestamp() + " " + clean + suffix + "\n";
}

// Hands all of `bytes` to the file in one call. A short write (a full disk) counts as a failure.
bool write_whole(int fd, std::string_view bytes) {
  for (;;) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n >= 0) return static_cast<size_t>(n) == bytes.size();
    if (errno != EINTR) return false;
  }
}

// The file's size as it is now: a launcher kept out of the launcher home may be appending to
// the same file. A file that cannot tell counts as full.
std::uint64_t size_now(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : kLogLimit;
}

// Writes `lines`, already whole, unless they would pass their mark: kLogLimit for the lines that
// end the run, kLogEndRoom below it for the others. Caller holds g_mutex.
void put(std::string_view lines, bool ends_run = false) {
  Sink& sink = *g_sink;
  if (sink.dropping && !ends_run) return;
  std::uint64_t size = size_now(sink.fd.get());
  if (ends_run) {
    if (size + lines.size() <= kLogLimit && !write_whole(sink.fd.get(), lines)) g_sink.reset();
    return;
  }
  if (size + lines.size() > kLogLimit - kLogEndRoom) {
    sink.dropping = true;
    std::string last = line_of("the rest of this run's log is dropped: the file has reached " +
                                   std::to_string(kLogLimit >> 20) + " MiB",
                               {});
    if (size + last.size() <= kLogLimit) (void)write_whole(sink.fd.get(), last);
    return;
  }
  if (!write_whole(sink.fd.get(), lines)) g_sink.reset();
}

// The home folders as lines may spell them: $HOME's and the user database's, without a final
// slash. The root alone is no home to hide: every path would lose its first slash.
std::vector<std::string> home_forms() {
  std::vector<std::string> forms;
  auto add = [&](std::string form) {
    while (!form.empty() && form.back() == '/') form.pop_back();
    if (form.empty() || form.front() != '/') return;
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  for (const auto& home : {user_home(), database_home()}) {
    if (!home) continue;
    add(home->string());
    // A home reached through a link: paths the system resolves spell it resolved.
    std::error_code ec;
    if (auto real = fs::canonical(*home, ec); !ec) add(real.string());
  }
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  return forms;
}

// launcher.log when a live launcher writes it, open for appending; else nothing. A writer holds
// a shared lock on its file for its whole run, so a lock that cannot be had exclusively means
// one is alive. A file system without locks makes every launcher rotate: the earlier writer
// then goes on in launcher.1.log, which loses nothing.
Fd join_live_log(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return {};
  return fd;
}

// Moves each run one name on, dropping the oldest. Names are moved, never opened: a link, a
// FIFO or a folder there goes along like a file. A name that cannot move stays; the fresh file
// then cannot be made and the run goes without a log.
void rotate(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / log_file_name(kLogRuns - 1), ec);  // a file, a link or an empty folder
  for (int run = kLogRuns - 1; run > 0; --run)
    (void)::rename((dir / log_file_name(run - 1)).c_str(), (dir / log_file_name(run)).c_str());
}

// Takes the lock on the log's folder, or gives up after half a second: the launcher's start
// never waits on another process for its log. True also where the file system has no locks.
bool take_turn(int folder) {
  for (int tries = 0; tries < 50; ++tries) {
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Fd create_fresh(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
               0600));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return fd;
}

}  // namespace

std::string log_file_name(int run) {
  return run == 0 ? "launcher.log" : "launcher." + std::to_string(run) + ".log";
}

std::optional<fs::path> log_dir() {
  auto home = user_home();
  if (!home) return std::nullopt;
  return *home / kLogBelowUser;
}

LogOpened open_log(const fs::path& dir, std::span<const std::string> first_lines) noexcept {
  close_log();
  try {
    // Local time follows TZ as it is now; the line writers only read what this sets.
    ::tzset();
    auto sink = std::make_unique<Sink>();
    sink->homes = home_forms();
    std::error_code ec;
    fs::create_directories(dir, ec);  // a failure shows in the open below
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return LogOpened::Skipped;
    // Launchers that start together take turns: the second then sees the first's fresh file
    // as live and appends to it, instead of rotating it away. Without locks, they go on.
    bool turn = take_turn(folder.get());
    fs::path path = dir / log_file_name(0);
    LogOpened opened = LogOpened::Appended;
    sink->fd = join_live_log(path);
    // Whoever holds the folder so long is stuck: nothing is rotated from under it.
    if (!sink->fd && !turn) return LogOpened::Skipped;
    if (!sink->fd) {
      opened = LogOpened::Fresh;
      rotate(dir);
      sink->fd = create_fresh(path);
      if (!sink->fd) return LogOpened::Skipped;
    }
    // Held for the life of the descriptor: it tells a later launcher that this one is alive.
    (void)::flock(sink->fd.get(), LOCK_SH | LOCK_NB);
    folder = Fd();
    // The live launcher has written, or is about to write, the line that drops the rest.
    if (size_now(sink->fd.get()) + kLogEndRoom >= kLogLimit) sink->dropping = true;

    std::string lines;
    for (const auto& text : first_lines) lines += line_of(text, sink->homes);
    std::lock_guard lock(g_mutex);
    g_sink = std::move(sink);
    if (!lines.empty()) put(lines);
    return g_sink ? opened : LogOpened::Skipped;
  } catch (...) {
    return LogOpened::Skipped;
  }
}

void log_line(std::string_view text) noexcept {
  try {
    std::lock_guard lock(g_mutex);
    if (!g_sink || g_sink->dropping) return;
    put(line_of(text, g_sink->homes));
  } catch (...) {
    // Without memory for the line, the line is lost; the caller goes on.
  }
}

void log_end_line(std::string_view text) noexcept {
  try {
    std::lock_guard lock(g_mutex);
    if (!g_sink) return;
    put(line_of(text, g_sink->homes), true);
  } catch (...) {
  }
}

void log_failure(std::string_view what, const Error& error) noexcept {
  try {
    log_line(std::string(what) + ": " + error.text());
  } catch (...) {
  }
}

void close_log() noexcept {
  std::lock_guard lock(g_mutex);
  g_sink.reset();
}
