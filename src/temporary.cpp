#include "temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "handles.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestName = 255;
constexpr size_t kRandomLength = 8;
constexpr std::string_view kRandomLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
// The two dots, the random characters and the suffix around the hint.
constexpr size_t kAroundHint = 2 + kRandomLength + kTemporarySuffix.size();

bool random_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool wanted(std::string_view name, std::initializer_list<std::string_view> only_of) {
  std::string_view hint = hint_of(name);
  if (hint.empty()) return false;
  if (only_of.size() == 0) return true;
  for (std::string_view of : only_of)
    if (hint == temporary_hint(of)) return true;
  return false;
}

// Removes the regular file `name` of the folder open at `dir`, unless a live run holds it. One
// that cannot even be opened is another user's, whose own launcher will sweep it.
void remove_unclaimed(int dir, const char* name) {
  Fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
  ::unlinkat(dir, name, 0);
}

// Sweeps the folder open at `fd`, which it takes over. Names are gathered before anything is
// removed, as a listing that is changed while it is read may skip names.
void sweep_open(int fd, SweepDepth depth, std::initializer_list<std::string_view> only_of) {
  Dir dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  int at = ::dirfd(dir.get());
  std::vector<std::string> links, files, folders;
  for (dirent* entry; (entry = ::readdir(dir.get()));) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool temporary = wanted(name, only_of);
    bool may_be_folder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
    if (!temporary && !(depth == SweepDepth::Recursive && may_be_folder)) continue;
    struct stat st {};
    if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (temporary && S_ISLNK(st.st_mode)) links.emplace_back(name);
    else if (temporary && S_ISREG(st.st_mode)) files.emplace_back(name);
    else if (S_ISDIR(st.st_mode) && depth == SweepDepth::Recursive) folders.emplace_back(name);
  }
  for (const auto& name : links) ::unlinkat(at, name.c_str(), 0);
  for (const auto& name : files) remove_unclaimed(at, name.c_str());
  for (const auto& name : folders) {
    // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered.
    int below = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (below >= 0) sweep_open(below, depth, only_of);
  }
}

}  // namespace

std::string temporary_hint(std::string_view file_name) {
  size_t room = kLongestName - kAroundHint;
  if (file_name.size() <= room) return std::string(file_name);
  // A cut inside a character would make a name that a file system bound to UTF-8 refuses.
  while (room > 0 && (static_cast<unsigned char>(file_name[room]) & 0xC0) == 0x80) --room;
  return std::string(file_name.substr(0, room));
}

std::string temporary_name(std::string_view file_name) {
  // Drawn afresh for every name: a generator's state would be copied into a forked process.
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, kRandomLetters.size() - 1);
  std::string name = "." + temporary_hint(file_name) + ".";
  for (size_t i = 0; i < kRandomLength; ++i) name += kRandomLetters[pick(random)];
  name += kTemporarySuffix;
  return name;
}

std::string_view hint_of(std::string_view name) {
  if (!name.ends_with(kTemporarySuffix)) return {};
  name.remove_suffix(kTemporarySuffix.size());
  if (name.size() < 3 + kRandomLength || name.front() != '.' || name[name.size() - kRandomLength - 1] != '.')
    return {};
  for (char c : name.substr(name.size() - kRandomLength))
    if (!random_letter(c)) return {};
  return name.substr(1, name.size() - kRandomLength - 2);
}

bool is_temporary(std::string_view name) { return !hint_of(name).empty(); }

bool claim_temporary(int fd) {
  // A sweep removes a file only while it holds the lock: held now, the file is being removed;
  // had, it is gone already.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

void sweep_temporaries(const fs::path& dir, SweepDepth depth,
                       std::initializer_list<std::string_view> only_of) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) sweep_open(fd, depth, only_of);
}
