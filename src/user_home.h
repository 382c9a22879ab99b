// The user's home folder, below which the launcher keeps its home and its log. Read from the
// environment and the user database of the running process; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

// $HOME when it is set and not empty, else the user database's home folder; none when neither
// gives one.
std::optional<std::filesystem::path> user_home();

// The user database's home folder alone, whatever $HOME says; none when it has no entry for
// this user.
std::optional<std::filesystem::path> database_home();
