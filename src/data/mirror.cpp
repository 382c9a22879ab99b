#include "mirror.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "files.h"
#include "sa.h"

namespace fs = std::filesystem;

namespace {
struct CloseDir {
  void operator()(DIR* d) const { closedir(d); }
};
}  // namespace

Result<> make(const fs::path& sa, const fs::path& data) {
  if (auto checked = check_sa(sa); !checked) return checked;
  for (const char* name : kMirroredFolders) {
    auto found = find(sa, name);
    if (!found) continue;
    if (auto walked = walk(*found, name, data / name); !walked) return walked;
  }
  return {};
}

Result<> walk(const fs::path& source, const std::string& relative, const fs::path& target) {
  for (const char* skipped : kSkipped)
    if (name_equal(relative, skipped)) return {};

  struct stat src {};
  bool src_known = ::stat(source.c_str(), &src) == 0;
  if (src_known && S_ISDIR(src.st_mode)) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail_os(ec);
    std::unique_ptr<DIR, CloseDir> dir(::opendir(source.c_str()));
    if (!dir) return fail(Error::os(errno).context(path_text(source)));
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return fail_os(errno);
        return {};
      }
      std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      std::string name(raw);
      std::string text = to_text(name);
      if (auto walked = walk(source / name, relative + "/" + text, target / text); !walked) return walked;
    }
  }

  struct stat dst {};
  if (src_known && ::stat(target.c_str(), &dst) == 0 && dst.st_size == src.st_size) return {};
  ::unlink(target.c_str());  // usually nothing is there; a directory is never removed
  if (::link(source.c_str(), target.c_str()) == 0) return {};
  if (auto copied = ::copy_file(source, target); !copied)
    return fail(std::move(copied.error()).context(path_text(source)));
  return {};
}
