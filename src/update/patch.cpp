#include "patch.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "files.h"
#include "part.h"
#include "unpack.h"

namespace fs = std::filesystem;

namespace {
constexpr size_t kPatchReadBuffer = 1 << 20;
}  // namespace

Result<> apply_patch(int patch, const Entry& entry, std::string_view name, const fs::path& dir) {
  fs::path destination = dir / name;
  std::string label(name);
  auto earlier = MappedFile::map(destination);
  if (!earlier) return fail(std::move(earlier.error()).context(label));
  PartFile part(destination, dir);
  if (auto opened = part.open(); !opened) return opened;
  Unpacker unpacker(entry.size, earlier->bytes());
  std::vector<char> buffer(kPatchReadBuffer);
  Result<> done = [&]() -> Result<> {
    for (off_t at = 0;;) {
      ssize_t n = ::pread(patch, buffer.data(), buffer.size(), at);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_os(errno);
      }
      if (n == 0) break;
      at += n;
      auto fed = unpacker.feed({buffer.data(), static_cast<size_t>(n)},
                               [&](std::string_view out) { return part.write(out); });
      if (!fed) return fail(std::move(fed.error()).context(label));
    }
    if (auto good = part.check(unpacker, label, entry.sha256); !good) return good;
    return part.install();
  }();
  if (!done) part.discard();
  return done;
}
