#include "shell/dock_progress.h"

namespace shell {

// A Linux desktop has no Dock tile the launcher draws on; the window shows the bar.
void show_dock_bar(const DockBar&) {}

}  // namespace shell
