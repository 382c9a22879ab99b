/*
 * Resolves names below a folder whatever their ASCII case, as a case-sensitive file system would
 * not. The folder check runs each required path through the same component-by-component lookup,
 * which falls back on the name comparison. Nothing is cached, so each call reads the disk anew.
 */
#include "data/sa.h"

#include <dirent.h>
#include <sys/stat.h>

#include "handles.h"
#include "text.h"

namespace data {

namespace fs = std::filesystem;

bool name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes outside A-Z compare exactly, so UTF-8 letters beyond ASCII keep their case.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::optional<fs::path> find(const fs::path& base, std::string_view relative) {
  fs::path current = base;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    // For "a/b" the first slash is 1, giving "a"; for the last component `npos - start` overshoots
    // and substr clips it.
    std::string_view component = relative.substr(start, slash - start);
    fs::path candidate = current / component;
    struct stat st {};
    // The exact spelling wins over case variants and spares a listing.
    if (::stat(candidate.c_str(), &st) == 0) {
      current = std::move(candidate);
    } else {
      Dir dir(::opendir(current.c_str()));
      if (!dir) return std::nullopt;
      bool found = false;
      // A read error ends the listing like its end does: nothing more can be read from it.
      while (dirent* entry = ::readdir(dir.get())) {
        if (name_equal(to_text(entry->d_name), component)) {
          // Appends the raw bytes on disk, since the converted text may name no file. The first
          // match is final: a sibling differing in case is not tried later.
          current /= entry->d_name;
          found = true;
          break;
        }
      }
      if (!found) return std::nullopt;
    }
    if (slash == std::string_view::npos) return current;
    start = slash + 1;
  }
}

Result<> check_sa(const fs::path& sa) {
  for (const char* required : kRequiredFiles) {
    auto found = find(sa, required);
    struct stat st {};
    // stat follows links, so a link to a regular file passes while a directory of that name fails.
    if (!found || ::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(std::string("в этой папке нет ") + required + ": это не San Andreas");
  }
  return {};
}

}  // namespace data
