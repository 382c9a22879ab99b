// The native modal folder dialog. Runs on the UI thread and returns when it has closed.
#pragma once

#include <filesystem>
#include <optional>

namespace shell {

// The chosen folder, or nothing when the user cancelled.
std::optional<std::filesystem::path> pick_folder(const char* title);

}  // namespace shell
