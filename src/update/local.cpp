#include "local.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "digest.h"
#include "files.h"
#include "manifest.h"

namespace fs = std::filesystem;

namespace {
constexpr size_t kReadBuffer = 1 << 20;
}  // namespace

Result<std::string> sha256_of(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_os(errno);
  std::vector<char> buffer(kReadBuffer);
  Sha256 digest;
  if (!digest) return fail("SHA-256 is not available");
  for (;;) {
    // Any read error ends the digest, an interrupted read too.
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail_os(errno);
    if (n == 0) break;
    digest.update({buffer.data(), static_cast<size_t>(n)});
  }
  return digest.hex();
}

bool hex_digest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<> executable(const fs::path& path) {
  if (::chmod(path.c_str(), 0755) != 0) return fail_os(errno);
  return {};
}

std::vector<std::string_view> Manifest::stale(const fs::path& dir) const {
  std::vector<std::string_view> out;
  for (const auto& [name, entry] : files) {
    fs::path full = dir / name;
    struct stat st {};
    bool fresh = ::stat(full.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == entry.size;
    if (fresh) {
      auto digest = sha256_of(full);
      fresh = digest && *digest == entry.sha256;
    }
    if (!fresh) out.push_back(name);
  }
  return out;
}
