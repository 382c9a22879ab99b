// Inside the update engine: for its own files and their tests alone (the shell uses updater.h).
// The journal of a switch (release_switch.h) as it lies in the launcher home: its writer beside
// its reader, for the switch's own files. Used on the job's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "error.h"
#include "update/switch_plan.h"

namespace update {

// Writes the journal of `plan` to `file` in one step (replace_file).
Result<> write_journal(const std::filesystem::path& file, const Switch& plan);

// The switch the journal `bytes` holds; its views point into `bytes`. None when the bytes are
// damaged, of a version this launcher does not know, or name what no manifest may list.
std::optional<Switch> read_journal(std::string_view bytes);

}  // namespace update
