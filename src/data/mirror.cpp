#include "data/mirror.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "data/sa.h"
#include "files.h"
#include "handles.h"
#include "temporary.h"
#include "text.h"

namespace data {

namespace fs = std::filesystem;

namespace {

// A directory by its identity, whatever links lead to it.
struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// `walk` with the directories from the San Andreas folder down to `source`'s parent, and the
// target directories made for them.
Result<> walk_below(const fs::path& source, const std::string& relative, const fs::path& target,
                    std::vector<DirId>& ancestors, MirrorCounts& counts) {
  for (const char* never : kNeverMirrored)
    if (name_equal(relative, never)) return {};

  struct stat src {};
  if (::stat(source.c_str(), &src) != 0) {
    // A link that leads nowhere, or round in a circle of links, names nothing to mirror.
    if (errno == ENOENT || errno == ELOOP) return {};
    return fail(Error::os(errno).context(path_text(source)));
  }
  if (S_ISDIR(src.st_mode)) {
    // A link back to a folder on the way down would be walked for ever; like `find -L`, the
    // walk does not enter it again.
    DirId id{src.st_dev, src.st_ino};
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return {};
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return fail(Error::os(ec).context(path_text(target)));
    // The folders written into are on the way too: a link from the San Andreas folder into the
    // mirror itself would otherwise grow a new level at every step.
    struct stat dst {};
    if (::stat(target.c_str(), &dst) != 0) return fail(Error::os(errno).context(path_text(target)));
    DirId written{dst.st_dev, dst.st_ino};
    if (written == id) return {};
    Dir dir(::opendir(source.c_str()));
    if (!dir) return fail(Error::os(errno).context(path_text(source)));
    ancestors.push_back(id);
    ancestors.push_back(written);
    Result<> done;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) done = fail(Error::os(errno).context(path_text(source)));
        break;
      }
      std::string_view raw = entry->d_name;
      if (raw == "." || raw == "..") continue;
      std::string name(raw);
      std::string text = to_text(name);
      // A name of the launcher's temporaries would be swept at every start and mirrored again.
      if (is_temporary(text)) continue;
      done = walk_below(source / name, relative + "/" + text, target / text, ancestors, counts);
      if (!done) break;
    }
    ancestors.resize(ancestors.size() - 2);
    return done;
  }
  // The game reads files only: a FIFO would hold the copy, a device would fill the disk.
  if (!S_ISREG(src.st_mode)) return {};

  struct stat dst {};
  if (::stat(target.c_str(), &dst) == 0 && dst.st_size == src.st_size) {
    ++counts.in_place;
    return {};
  }
  // Neither way writes through the target's name: another launcher's run may have just made
  // it a link to the very file in the San Andreas folder.
  if (link_over(source, target)) {
    ++counts.linked;
    return {};
  }
  if (auto copied = ::copy_file(source, target); !copied)
    return fail(std::move(copied.error()).context(path_text(source)));
  ++counts.copied;
  return {};
}

}  // namespace

Result<> make(const fs::path& sa, const fs::path& data, MirrorCounts* counts) {
  MirrorCounts ours;
  if (!counts) counts = &ours;
  if (auto checked = check_sa(sa); !checked) return checked;
  std::vector<DirId> ancestors;
  if (struct stat st{}; ::stat(sa.c_str(), &st) == 0) ancestors.push_back({st.st_dev, st.st_ino});
  for (const char* name : kMirroredFolders) {
    auto found = find(sa, name);
    if (!found) continue;
    if (auto walked = walk_below(*found, name, data / name, ancestors, *counts); !walked) return walked;
  }
  return {};
}

Result<> walk(const fs::path& source, const std::string& relative, const fs::path& target) {
  std::vector<DirId> ancestors;
  MirrorCounts counts;
  return walk_below(source, relative, target, ancestors, counts);
}

}  // namespace data
