// Starting programs, and where the running one lives.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "error.h"

namespace shell {

// Starts `program` with no arguments, in `cwd` (or this process's own working directory when
// empty), with exactly `env` as its environment ("NAME=value" items) and this process's
// standard streams. It is not waited for. Fails with the OS error when it cannot be started,
// a failing exec included.
Result<> spawn(const std::filesystem::path& program, const std::filesystem::path& cwd,
               const std::vector<std::string>& env);

// This process's environment with each of `set` ("NAME=value") replacing any variable of the
// same name, appended in the order given.
std::vector<std::string> environment_with(const std::vector<std::string>& set);

// The path of the running executable as the operating system reports it. Fails with the
// operating system's error under what was asked of it.
Result<std::filesystem::path> running_executable();

}  // namespace shell
