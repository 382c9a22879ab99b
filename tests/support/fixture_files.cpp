/*
 * Sets up the disk and environment state a test needs and undoes it in destructors, so each object
 * must outlive the code that uses its folder, variable or mount. Whole files go through `spit` and
 * `slurp`, which report no failure: a file that cannot be opened reads as empty. Folder cleanup
 * drops its errors, as an exception leaving a destructor would end the test run.
 */
#include "fixture_files.h"

#include <stdlib.h>
#ifdef __linux__
#include <sys/mount.h>
#endif
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "log.h"
#include "release_bytes.h"

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "drovask-test-XXXXXX").string();
  // mkdtemp fills in the six X in place, so `pattern` names the real folder only after this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Links are skipped because `permissions` follows them and would change a file outside the
  // folder.
  std::error_code ec;
  // Tests make folders read-only; give the owner its rights back so everything can go.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec))
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  // The walk yields what lies below `path_`, not `path_` itself.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const fs::path& rel, std::string_view content) const {
  // `rel` must be relative: joining an absolute path would replace `path_` and write outside the
  // folder.
  fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  spit(p, content);
  return p;
}

std::string logged(const std::function<void()>& body) {
  TempDir logs;
  EXPECT_EQ(open_log(logs.path(), {}), LogOpened::Fresh);
  body();
  // Closed before the log is read, and before `logs` removes its folder.
  close_log();
  return slurp(logs / "launcher.log");
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied before the change, as setenv may invalidate getenv's pointer. `old_` stays empty for an
  // unset variable, which is unset again at the end; one set to "" is restored as "".
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) setenv(name_.c_str(), old_->c_str(), 1);
  else unsetenv(name_.c_str());
}

#ifdef __linux__
SmallFs::SmallFs(const fs::path& dir, const std::string& options) : dir_(dir) {
  fs::create_directories(dir);
  // Without root no mount is tried, and `dir` stays a plain folder.
  mounted_ = geteuid() == 0 && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFs::~SmallFs() {
  // Detaching works even while files in it are open.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

void SmallFs::remount(const std::string& options) {
  ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options.c_str());
}
#else
// Elsewhere the tests that need one skip, or run on the ordinary disk.
SmallFs::SmallFs(const fs::path& dir, const std::string&) : dir_(dir) { fs::create_directories(dir); }
SmallFs::~SmallFs() = default;
void SmallFs::remount(const std::string&) {}
#endif

fs::path testdata() { return fs::path(DROVASK_SOURCE_DIR) / "tests/data"; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  // Throws when `dir` does not exist, unlike `files_below`.
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

// Folders are not listed, so an empty one leaves no trace in the result.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.symlink_status().type() == fs::file_type::regular)
      out[fs::relative(e.path(), dir).string()] = sha256_hex(slurp(e.path()));
  return out;
}

// The whole name must match: ".gta3.img.a1b2c3d4:part" does, "gta3.img.a1b2c3d4" lacks the leading
// dot. Folders are matched too.
std::vector<std::string> temporaries(const fs::path& dir) {
  // Written out here rather than asked of the launcher, so that a change of its form that
  // the sweep followed and the makers did not still shows.
  static const std::regex kForms(R"(\..+\.[a-z0-9]{8}(:part)?)");
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec))
    if (std::regex_match(it->path().filename().string(), kForms))
      out.push_back(it->path().lexically_relative(dir).string());
  return out;
}

// `path_` stays empty when /dev/shm is missing, is the same file system or takes no folder, so
// callers must check it.
OtherFileSystem::OtherFileSystem(const fs::path& here) {
  struct statvfs shm {
  }, mine{};
  if (statvfs("/dev/shm", &shm) != 0 || statvfs(here.c_str(), &mine) != 0 || shm.f_fsid == mine.f_fsid)
    return;
  std::string pattern = "/dev/shm/drovask-test-XXXXXX";
  if (mkdtemp(pattern.data())) path_ = pattern;
}

OtherFileSystem::~OtherFileSystem() {
  std::error_code ec;
  if (path_) fs::remove_all(*path_, ec);
}

void make_sa(const fs::path& dir) {
  for (const char* rel : {"models/gta3.img", "data/gta.dat", "audio/CONFIG/BankLkup.dat"}) {
    fs::create_directories((dir / rel).parent_path());
    // Each file holds its own path, so no two share a digest.
    spit(dir / rel, std::string("content of ") + rel);
  }
}
