// The paths a switch (release_switch.h) walks, for its own files alone: the folders on a file's
// name, and whether anything stands at a path, a link counting as itself. Used on the job's thread.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace update {

inline bool lstat_of(const std::filesystem::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}
inline bool stands(const std::filesystem::path& path) {
  struct stat st {};
  return lstat_of(path, st);
}

// The folders on the path of `name`: "a/b/c" has "a" and "a/b".
template <class Each>
void each_folder(std::string_view name, Each each) {
  for (size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', slash + 1))
    each(name.substr(0, slash));
}

inline size_t folders_on(std::string_view name) { return std::count(name.begin(), name.end(), '/'); }

}  // namespace update
