/*
 * Keeps signed manifests in the launcher home and turns a pending one into the installed one. The
 * pending file is written whole, can be compared with a wanted signature and text, and is renamed
 * over the installed one only if its signature matches. These comparisons are of bytes alone; the
 * keys come in when the installed release is read back.
 */
#include "update/installed_release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "handles.h"
#include "home_files.h"
#include "text.h"
#include "update/release_choice.h"

namespace update {

namespace fs = std::filesystem;

Result<> save_next_release(const fs::path& launcher_home, std::string_view signature, std::string_view text) {
  fs::path file = launcher_home / kNextRelease;
  if (auto saved = replace_file(file, {signature, text}); !saved)
    return fail(std::move(saved.error()).context(path_text(file)));
  return {};
}

bool release_file_holds(const fs::path& launcher_home, std::string_view name, std::string_view signature,
                        std::optional<std::string_view> text) {
  // O_NONBLOCK keeps the open from waiting on a FIFO. The checks and reads below go through this
  // one descriptor, so they concern the same file even if its name is replaced meanwhile.
  Fd fd(::open((launcher_home / name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char head[kSignatureSize];
  if (signature.size() != kSignatureSize || ::pread(fd.get(), head, sizeof head, 0) != sizeof head ||
      std::string_view(head, sizeof head) != signature)
    return false;
  if (!text) return true;
  // The loop below stops at the end of `text`, so bytes after it are caught by the size alone.
  if (static_cast<std::uint64_t>(st.st_size) != kSignatureSize + text->size()) return false;
  std::string piece(std::min<size_t>(text->size(), size_t{1} << 20), '\0');
  for (size_t at = 0; at < text->size();) {
    size_t want = std::min(piece.size(), text->size() - at);
    // A short read is compared as far as it came, and the next one starts after it; an error or an
    // early end counts as a mismatch.
    ssize_t got = ::pread(fd.get(), piece.data(), want, static_cast<off_t>(kSignatureSize + at));
    if (got <= 0 || std::string_view(piece.data(), static_cast<size_t>(got)) !=
                        text->substr(at, static_cast<size_t>(got)))
      return false;
    at += static_cast<size_t>(got);
  }
  return true;
}

bool take_next_release(const fs::path& launcher_home, std::string_view signature) {
  if (!release_file_holds(launcher_home, kNextRelease, signature)) return false;
  return ::rename((launcher_home / kNextRelease).c_str(), (launcher_home / kInstalledRelease).c_str()) == 0;
}

void drop_next_release(const fs::path& launcher_home) { ::unlink((launcher_home / kNextRelease).c_str()); }

Result<Manifest> read_installed_release(const fs::path& launcher_home, std::span<const PublicKey> keys,
                                        std::optional<std::uint64_t> serial) {
  fs::path file = launcher_home / kInstalledRelease;
  auto bytes = read_regular_file(file, kManifestLimit + kSignatureSize, Links::Refuse);
  if (!bytes) return fail(Error("no installed release").context(path_text(file)));
  std::string_view all = *bytes;
  if (all.size() < kSignatureSize) return fail(Error("no installed release").context(path_text(file)));
  auto manifest = Manifest::verified(all.substr(kSignatureSize), all.substr(0, kSignatureSize), keys);
  if (!manifest) return fail(std::move(manifest.error()).context(path_text(file)));
  // Compared only after verification, so the serial comes from signed bytes. With `serial` empty,
  // a manifest that carries one is refused.
  if (manifest->serial != serial) return fail(Error("no installed release").context(path_text(file)));
  return manifest;
}

}  // namespace update
