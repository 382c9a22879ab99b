#include "shell/process.h"

#include <spawn.h>
#include <unistd.h>

#include <memory>

extern char** environ;

namespace shell {

namespace fs = std::filesystem;

namespace {
struct Actions {
  posix_spawn_file_actions_t value;
  Actions() { posix_spawn_file_actions_init(&value); }
  ~Actions() { posix_spawn_file_actions_destroy(&value); }
};
}  // namespace

Result<> spawn(const fs::path& program, const fs::path& cwd, const std::vector<std::string>& env) {
  // With a working directory to change to, a relative program would be looked up from there.
  std::error_code ec;
  fs::path absolute = fs::absolute(program, ec);
  if (ec) return fail_os(ec);
  Actions actions;
  if (!cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&actions.value, cwd.c_str()); rc != 0)
      return fail_os(rc);
  }
  std::vector<char*> argv{const_cast<char*>(absolute.c_str()), nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& item : env) envp.push_back(const_cast<char*>(item.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn reports a failing chdir or exec of the child as its own result.
  if (int rc = posix_spawn(&pid, absolute.c_str(), &actions.value, nullptr, argv.data(), envp.data());
      rc != 0)
    return fail_os(rc);
  return {};
}

std::vector<std::string> environment_with(const std::vector<std::string>& set) {
  std::vector<std::string> out;
  for (char** item = environ; item && *item; ++item) {
    std::string_view entry = *item;
    bool replaced = false;
    for (const auto& s : set) {
      std::string_view name = std::string_view(s).substr(0, s.find('=') + 1);
      if (entry.starts_with(name)) replaced = true;
    }
    if (!replaced) out.emplace_back(entry);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

}  // namespace shell
