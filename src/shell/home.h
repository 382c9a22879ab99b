// The launcher home: the one folder that holds everything the launcher keeps (home_files.h
// names what lies in it).
#pragma once

#include <filesystem>

#include "error.h"

namespace shell {

// The launcher home: launcher_home_below() the user's home folder, which is $HOME when set and
// not empty, else the user database's. Fails with "no folder for the game's data" when neither
// gives one. Creates nothing. Called on the UI thread and on the job's.
Result<std::filesystem::path> launcher_home();

}  // namespace shell
