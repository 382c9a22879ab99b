#include "update/stage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handles.h"
#include "temporary.h"
#include "text.h"
#include "update/digest.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// Whether `path` is a folder, or a link to one.
bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folders of `name`, without its file name: "a/b/c.txt" has "a" and "a/b".
size_t folders_of(std::string_view name) {
  size_t n = 0;
  for (char c : name) n += c == '/';
  return n;
}

}  // namespace

bool FolderLooks::is_folder(const fs::path& dir, std::string_view folder) {
  auto known = seen_.find(std::string(folder));
  if (known != seen_.end()) return known->second;
  bool there = update::is_folder(dir / folder);
  seen_.emplace(std::string(folder), there);
  return there;
}

size_t stage_depth(const fs::path& dir, std::string_view name, FolderLooks* looks) {
  auto folder_there = [&](std::string_view folder) {
    return looks ? looks->is_folder(dir, folder) : is_folder(dir / folder);
  };
  size_t folders = folders_of(name);
  // Nearly always the file's own folder is there: one look settles it.
  if (folders == 0 || folder_there(name.substr(0, name.rfind('/')))) return folders;
  size_t depth = 0;
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1)) {
    if (!folder_there(name.substr(0, slash))) break;
    ++depth;
  }
  return depth;
}

namespace {

// The folder `depth` folders deep on the path of `name` below `dir`, and the file name of `name`.
std::pair<fs::path, std::string_view> folder_at(const fs::path& dir, std::string_view name, size_t depth) {
  fs::path folder = dir;
  size_t at = 0;
  for (size_t i = 0; i < depth; ++i) {
    size_t slash = name.find('/', at);
    folder /= std::string(name.substr(at, slash - at));
    at = slash + 1;
  }
  size_t last = name.rfind('/');
  return {std::move(folder), name.substr(last == std::string_view::npos ? 0 : last + 1)};
}

// Keyed by the whole name and `what`: two files of one content and one file name in different
// folders may wait in the same folder, and must not take one name.
std::string key_of(std::string_view name, std::string_view what) {
  Sha256 key;
  key.update(name);
  key.update(std::string_view("\0", 1));
  key.update(what);
  return key.hex().substr(0, kStagedKeyLength);
}

}  // namespace

fs::path staged_path(const fs::path& dir, std::string_view name, std::string_view sha256, size_t depth) {
  auto [folder, file_name] = folder_at(dir, name, depth);
  return folder / staged_name(file_name, key_of(name, sha256));
}

fs::path old_path(const fs::path& dir, std::string_view name, size_t depth) {
  auto [folder, file_name] = folder_at(dir, name, depth);
  // No digest is ever the empty text: the key of an old file is never a staged file's.
  return folder / old_name(file_name, key_of(name, ""));
}

std::optional<size_t> find_staged(const fs::path& dir, std::string_view name, std::string_view sha256,
                                  FolderLooks* looks, bool* regular) {
  for (size_t depth = stage_depth(dir, name, looks) + 1; depth-- > 0;) {
    struct stat st {};
    if (::lstat(staged_path(dir, name, sha256, depth).c_str(), &st) != 0) continue;
    if (regular) *regular = S_ISREG(st.st_mode);
    return depth;
  }
  return std::nullopt;
}

bool staged_and_sound(const fs::path& dir, std::string_view name, std::string_view sha256) {
  auto depth = find_staged(dir, name, sha256);
  if (!depth) return false;
  fs::path staged = staged_path(dir, name, sha256, *depth);
  Fd fd(::open(staged.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno != ENOENT) ::unlink(staged.c_str());
    return false;
  }
  struct stat st {};
  bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  fd = Fd();
  if (regular) {
    auto digest = sha256_of(staged);
    if (digest && *digest == sha256) return true;
  }
  // A folder at the name is not ours to empty: it stays, and the download is kept elsewhere.
  ::unlink(staged.c_str());
  return false;
}

Result<> place_staged(const fs::path& dir, std::string_view name, std::string_view sha256, size_t depth) {
  fs::path staged = staged_path(dir, name, sha256, depth);
  fs::path destination = dir / name;
  fs::path folder = dir;
  for (size_t at = 0, slash; (slash = name.find('/', at)) != std::string_view::npos; at = slash + 1) {
    folder /= std::string(name.substr(at, slash - at));
    if (::mkdir(folder.c_str(), 0777) == 0 || (errno == EEXIST && is_folder(folder))) continue;
    int error = errno == EEXIST ? ENOTDIR : errno;
    return fail(Error::os(error).context(path_text(folder)));
  }
  if (::rename(staged.c_str(), destination.c_str()) != 0)
    return fail(Error::os(errno).context(path_text(destination)));
  return {};
}

}  // namespace update
