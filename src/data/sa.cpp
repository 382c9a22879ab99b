#include "sa.h"

#include <dirent.h>
#include <sys/stat.h>

#include "handles.h"

namespace fs = std::filesystem;

std::string to_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // How many continuation bytes follow, and the range the first of them must lie in.
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) need = 2;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    size_t j = i + 1;
    bool complete = need > 0;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        complete = false;
        break;
      }
      auto b = static_cast<unsigned char>(s[j]);
      if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
        complete = false;
        break;
      }
    }
    if (complete) out.append(s, i, j - i);
    else out += "\xEF\xBF\xBD";
    i = j;
  }
  return out;
}

bool name_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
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
    std::string_view component = relative.substr(start, slash - start);
    fs::path candidate = current / component;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      current = std::move(candidate);
    } else {
      Dir dir(::opendir(current.c_str()));
      if (!dir) return std::nullopt;
      bool found = false;
      // A read error ends the listing like its end does: nothing more can be read from it.
      while (dirent* entry = ::readdir(dir.get())) {
        if (name_equal(to_text(entry->d_name), component)) {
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
    if (!found || ::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      return fail(std::string("в этой папке нет ") + required + ": это не San Andreas");
  }
  return {};
}
