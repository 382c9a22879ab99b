// Test fixtures on disk and in the environment: temporary folders (TempDir, OtherFileSystem,
// SmallFs), reading and writing whole files, what a folder holds (names_in, files_below,
// temporaries), environment overrides (ScopedEnv), what the log says of some work (logged), the
// repository's test data and a minimal San Andreas folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }
  // Writes `content` to `rel`, creating parent folders.
  fs::path write(const fs::path& rel, std::string_view content) const;

 private:
  fs::path path_;
};

std::string slurp(const fs::path& path);
void spit(const fs::path& path, std::string_view content);

// What the launcher's log says while `body` runs, from a fresh log of its own.
std::string logged(const std::function<void()>& body);

// Sets an environment variable (or unsets it with nullopt) and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A tmpfs with these mount options at `dir` for the life of the object; only root can make one.
class SmallFs {
 public:
  SmallFs(const fs::path& dir, const std::string& options);
  ~SmallFs();
  SmallFs(const SmallFs&) = delete;
  bool mounted() const { return mounted_; }
  void remount(const std::string& options);  // read-only, with these options

 private:
  fs::path dir_;
  bool mounted_ = false;
};

// The folder of other projects' test data kept in the repository (tests/data).
fs::path testdata();

// The temporaries below `dir` (links not followed), by path relative to it: every name of the
// launcher's form ".<name>.<8 of a-z 0-9>:part", and of the form that came before it,
// ".<name>.<8 of a-z 0-9>". Empty when `dir` does not exist.
std::vector<std::string> temporaries(const fs::path& dir);

// The names in the folder `dir`, without what lies below them.
std::set<std::string> names_in(const fs::path& dir);

// Every regular file below `dir` (links not followed), by path relative to it, with its content's
// digest: a game directory as a release should leave it, staged and part files included. Empty
// when `dir` does not exist.
std::map<std::string, std::string> files_below(const fs::path& dir);

// A fresh folder on /dev/shm, a tmpfs, when that is another file system than `here`'s: hard
// links from there to `here` cannot be made, so the mirror copies. Removed with everything in it.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const fs::path& here);
  ~OtherFileSystem();
  OtherFileSystem(const OtherFileSystem&) = delete;
  const std::optional<fs::path>& path() const { return path_; }

 private:
  std::optional<fs::path> path_;
};

// A minimal San Andreas folder: the three required files, with the given extra files.
void make_sa(const fs::path& dir);
