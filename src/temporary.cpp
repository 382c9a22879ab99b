#include "temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <vector>

#include "handles.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kLongestName = 255;
constexpr size_t kRandomLength = 8;
constexpr std::string_view kRandomLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
// The two dots, the random characters (or the key) and the suffix around the hint.
constexpr size_t kAroundHint = 2 + kRandomLength + kTemporarySuffix.size();
constexpr size_t kAroundStagedHint = 2 + kStagedKeyLength + kStagedSuffix.size();
static_assert(kOldSuffix.size() <= kStagedSuffix.size(), "an old name fits where a staged one does");

bool random_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Forks of this process so far, as its child counts them: a thread's generator drawn from before
// a fork is seeded anew in the child.
std::atomic<unsigned> forks{0};
std::once_flag watching_forks;

bool hex_letter(char c) { return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'); }

// The hint of `file_name` that leaves `around` bytes of a name for the rest.
std::string hint_within(std::string_view file_name, size_t around) {
  size_t room = kLongestName - around;
  if (file_name.size() <= room) return std::string(file_name);
  // A cut inside a character would make a name that a file system bound to UTF-8 refuses.
  while (room > 0 && (static_cast<unsigned char>(file_name[room]) & 0xC0) == 0x80) --room;
  return std::string(file_name.substr(0, room));
}

// What a sweep removes and what it counts, by name.
struct SweepRule {
  std::function<bool(std::string_view)> removes;
  std::function<bool(std::string_view)> counts{};
};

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
// Gives the number of names `rule.counts` took.
size_t sweep_open(int fd, SweepDepth depth, const SweepRule& rule) {
  Dir dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return 0;
  }
  int at = ::dirfd(dir.get());
  size_t counted = 0;
  std::vector<std::string> links, files, folders;
  for (dirent* entry; (entry = ::readdir(dir.get()));) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (rule.counts && rule.counts(name)) ++counted;
    bool temporary = rule.removes(name);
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
    if (below >= 0) counted += sweep_open(below, depth, rule);
  }
  return counted;
}

size_t sweep(const fs::path& dir, SweepDepth depth, const SweepRule& rule) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? sweep_open(fd, depth, rule) : 0;
}

}  // namespace

std::string temporary_hint(std::string_view file_name) { return hint_within(file_name, kAroundHint); }

std::string staged_name(std::string_view file_name, std::string_view key) {
  return "." + hint_within(file_name, kAroundStagedHint) + "." + std::string(key) +
         std::string(kStagedSuffix);
}

namespace {

// Whether `name` is ".<hint>.<key>" then `suffix`.
bool keyed(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return false;
  name.remove_suffix(suffix.size());
  if (name.size() < 3 + kStagedKeyLength || name.front() != '.' ||
      name[name.size() - kStagedKeyLength - 1] != '.')
    return false;
  for (char c : name.substr(name.size() - kStagedKeyLength))
    if (!hex_letter(c)) return false;
  return true;
}

}  // namespace

bool is_staged(std::string_view name) { return keyed(name, kStagedSuffix); }

std::string old_name(std::string_view file_name, std::string_view key) {
  return "." + hint_within(file_name, kAroundStagedHint) + "." + std::string(key) + std::string(kOldSuffix);
}

bool is_old(std::string_view name) { return keyed(name, kOldSuffix); }

std::string temporary_name(std::string_view file_name) {
  // One generator a thread, seeded from the system's randomness once: a release of many files
  // asks for a name a file. A forked child seeds its own, so that parent and child never draw
  // the same names; a name taken all the same is only drawn again (O_EXCL).
  std::call_once(watching_forks, [] { ::pthread_atfork(nullptr, nullptr, [] { ++forks; }); });
  thread_local std::mt19937_64 random;
  thread_local unsigned seeded_after = ~0u;
  if (seeded_after != forks) {
    std::random_device source;
    random.seed((std::uint64_t{source()} << 32) ^ source());
    seeded_after = forks;
  }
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

size_t sweep_temporaries(const fs::path& dir, SweepDepth depth,
                         std::initializer_list<std::string_view> only_of) {
  auto wanted = [&](std::string_view name) {
    std::string_view hint = hint_of(name);
    if (hint.empty()) return only_of.size() == 0 && is_old(name);
    if (only_of.size() == 0) return true;
    for (std::string_view of : only_of)
      if (hint == temporary_hint(of)) return true;
    return false;
  };
  return sweep(dir, depth, {.removes = wanted, .counts = is_staged});
}

void sweep_staged(const fs::path& dir) { (void)sweep(dir, SweepDepth::Recursive, {.removes = is_staged}); }
