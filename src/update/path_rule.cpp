#include "update/path_rule.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace update {

namespace {

bool valid_utf8(std::string_view name) {
  auto at = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  for (auto left = static_cast<utf8proc_ssize_t>(name.size()); left > 0;) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(at, left, &c);
    if (n <= 0) return false;
    at += n;
    left -= n;
  }
  return true;
}

struct Free {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

}  // namespace

bool path_allowed(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  // A NUL would end the name early for the operating system and for the URL alike.
  if (name.find_first_of(std::string_view(":\0", 2)) != std::string_view::npos) return false;
  // A Mac's file systems take UTF-8 names alone.
  if (!valid_utf8(name)) return false;
  // One form for each path: "a//b", "./a" or "a/" would name a file that another name names too.
  for (size_t start = 0;;) {
    size_t sep = name.find('/', start);
    std::string_view component = name.substr(start, sep - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  // A backslash separates components where the name may also be read on Windows.
  for (size_t start = 0;;) {
    size_t sep = name.find_first_of("/\\", start);
    if (name.substr(start, sep - start) == "..") return false;
    if (sep == std::string_view::npos) return true;
    start = sep + 1;
  }
}

std::string name_key(std::string_view name) {
  utf8proc_uint8_t* mapped = nullptr;
  auto options = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD |
                                                UTF8PROC_IGNORE);
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                                    static_cast<utf8proc_ssize_t>(name.size()), &mapped, options);
  std::unique_ptr<utf8proc_uint8_t, Free> owned(mapped);
  if (n < 0) return {};
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<size_t>(n));
}

Result<> check_names(std::span<const std::string_view> names) {
  // The first in byte order, whatever order the names come in.
  std::optional<std::string_view> bad;
  for (std::string_view name : names)
    if (!path_allowed(name) && (!bad || name < *bad)) bad = name;
  if (bad) return fail("a bad path in the manifest: " + std::string(*bad));
  // Sorted by key, names of one key lie side by side; by name among them, so that the same
  // names give the same message in whatever order they come.
  std::vector<std::pair<std::string, std::string_view>> keyed;
  keyed.reserve(names.size());
  for (std::string_view name : names) keyed.emplace_back(name_key(name), name);
  std::sort(keyed.begin(), keyed.end());
  for (size_t i = 1; i < keyed.size(); ++i)
    if (keyed[i].first == keyed[i - 1].first)
      return fail("two names in the manifest are one file on a Mac: " + std::string(keyed[i - 1].second) +
                  " and " + std::string(keyed[i].second));
  // Neither case folding nor decomposition makes or takes a "/": a key's folders are the keys of
  // its name's folders.
  for (const auto& [key, name] : keyed) {
    for (size_t sep = key.find('/'); sep != std::string::npos; sep = key.find('/', sep + 1)) {
      std::string_view folder(key.data(), sep);
      auto found = std::lower_bound(keyed.begin(), keyed.end(), folder,
                                    [](const auto& entry, std::string_view k) { return entry.first < k; });
      if (found != keyed.end() && found->first == folder)
        return fail("a name in the manifest is a folder of another: " + std::string(found->second) + " and " +
                    std::string(name));
    }
  }
  return {};
}

}  // namespace update
