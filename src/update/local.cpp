#include "local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "digest.h"
#include "files.h"
#include "manifest.h"
#include "verified.h"

namespace fs = std::filesystem;

namespace {
constexpr unsigned kMaxThreads = 8;
}  // namespace

Result<Digest> sha256_of(const fs::path& path, std::span<std::uint8_t> buffer) {
  // Non-blocking, so that a FIFO put in a file's place cannot hold the caller in `open`.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail_os(errno);
  Sha256 digest;
  if (!digest) return fail("SHA-256 is not available");
  for (;;) {
    // Any read error ends the digest, an interrupted read too.
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail_os(errno);
    if (n == 0) break;
    digest.update({reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(n)});
  }
  return digest.finish();
}

Result<std::string> sha256_of(const fs::path& path) {
  std::vector<std::uint8_t> buffer(kReadBuffer);
  auto digest = sha256_of(path, buffer);
  if (!digest) return fail(std::move(digest.error()));
  return digest_text(*digest);
}

bool hex_digest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<> executable(const fs::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return fail_os(errno);
  return {};
}

namespace {

// What one entry's turn found, on whichever thread took it.
struct Look {
  bool right_size = false;  // its status was read, with the entry's size
  bool regular = false;
  Stamp stamp;                  // taken before any read, so that a change during one shows at the next start
  std::int64_t stamped_ns = 0;  // read just before the status: a write after that comes after it too
  std::optional<Digest> recorded;  // trusted from the record, the file not read
  std::optional<Digest> read;
};

// Calls `each(i, buffer)` for every i below `count` on up to one thread per core (at most
// kMaxThreads), the calling thread among them. Each thread has one buffer for all of its
// calls, empty until a call sizes it.
template <class Each>
void on_threads(size_t count, Each each) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::vector<std::uint8_t> buffer;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) each(i, buffer);
  };
  size_t threads = std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), kMaxThreads, count});
  struct Joined {
    std::vector<std::thread> threads;
    ~Joined() {
      for (auto& t : threads) t.join();
    }
  } helpers;
  try {
    for (size_t t = 1; t < threads; ++t) helpers.threads.emplace_back(work);
  } catch (const std::system_error&) {
    // Fewer threads than asked for still get through every call.
  }
  work();
}

}  // namespace

std::vector<std::string_view> Manifest::stale(const fs::path& dir) const {
  VerifiedFiles none;
  return stale(dir, none);
}

std::vector<std::string_view> Manifest::stale(const fs::path& dir, VerifiedFiles& verified) const {
  std::vector<const std::pair<const std::string, Entry>*> order;
  order.reserve(files.size());
  for (const auto& file : files) order.push_back(&file);
  std::vector<Look> looks(order.size());
  // Names are looked up from the open directory, so that its own path is walked once rather
  // than once per file; one that cannot be opened (searchable, not readable) is walked each time.
  Fd base(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only reads of `verified` happen on the threads; it is changed afterwards, on this one.
  on_threads(order.size(), [&](size_t i, std::vector<std::uint8_t>& buffer) {
    const auto& [name, entry] = *order[i];
    Look& look = looks[i];
    struct stat st {};
    look.stamped_ns = clock_ns();
    bool found =
        base ? ::fstatat(base.get(), name.c_str(), &st, 0) == 0 : ::stat((dir / name).c_str(), &st) == 0;
    if (!found || static_cast<std::uint64_t>(st.st_size) != entry.size) return;
    look.right_size = true;
    look.regular = S_ISREG(st.st_mode);
    look.stamp = stamp_of(st);
    look.recorded = verified.trusted(name, st);
    // Only a regular file is read: a FIFO would hold the thread in `open` or `read` for ever,
    // and anything but a regular file is replaced by the download anyway.
    if (look.recorded || !look.regular) return;
    if (buffer.empty()) buffer.resize(kReadBuffer);
    if (auto digest = sha256_of(dir / name, buffer)) look.read = *digest;
  });

  std::vector<std::string_view> out;
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& [name, entry] = *order[i];
    const Look& look = looks[i];
    if (look.read && look.regular) verified.note(name, look.stamp, look.stamped_ns, *look.read);
    else if (!look.recorded) verified.forget(name);
    auto digest = look.recorded ? look.recorded : look.read;
    if (!digest || parse_digest(entry.sha256) != *digest) out.push_back(name);
  }
  verified.forget_if([&](const std::string& name) { return !files.contains(name); });
  return out;
}
