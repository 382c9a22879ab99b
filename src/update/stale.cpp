// Manifest::stale: which listed files the game directory lacks or holds otherwise, trusting the
// record of verified files where it vouches for a file and hashing the rest on a few threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "handles.h"
#include "pool.h"
#include "update/digest.h"
#include "update/limits.h"
#include "update/manifest.h"
#include "update/verified.h"

namespace update {

namespace fs = std::filesystem;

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
  using Buffer = std::vector<std::uint8_t>;
  auto look_at = [&](size_t i, Buffer& buffer) {
    const auto& [name, entry] = *order[i];
    Look& look = looks[i];
    struct stat st {};
    look.stamped_ns = clock_ns();
    bool found =
        base ? ::fstatat(base.get(), name.c_str(), &st, 0) == 0 : ::stat((dir / name).c_str(), &st) == 0;
    if (!found) return;
    look.regular = S_ISREG(st.st_mode);
    look.stamp = stamp_of(st);
    // What the record knows of a file stays true while the file is unchanged, also when this
    // release wants other content there: the release installed may still be needed.
    look.recorded = verified.trusted(name, st);
    if (static_cast<std::uint64_t>(st.st_size) != entry.size) return;
    look.right_size = true;
    // Only a regular file is read: a FIFO would hold the thread in `open` or `read` for ever,
    // and anything but a regular file is replaced by the download anyway.
    if (look.recorded || !look.regular) return;
    if (buffer.empty()) buffer.resize(kReadBuffer);
    if (auto digest = sha256_of(dir / name, buffer)) look.read = *digest;
  };
  // Only reads of `verified` happen on the threads; it is changed afterwards, on this one.
  on_threads<Buffer>(order.size(), threads_for(order.size(), kMaxThreads), look_at);

  std::vector<std::string_view> out;
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& [name, entry] = *order[i];
    const Look& look = looks[i];
    if (look.read && look.regular) verified.note(name, look.stamp, look.stamped_ns, *look.read);
    else if (!look.recorded) verified.forget(name);
    auto digest = look.recorded ? look.recorded : look.read;
    if (!look.right_size || !digest || parse_digest(entry.sha256) != *digest) out.push_back(name);
  }
  return out;
}

}  // namespace update
