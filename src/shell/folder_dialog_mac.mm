// The folder dialog on macOS: a modal NSOpenPanel that chooses one directory.
#import <AppKit/AppKit.h>

#include "shell/folder_dialog.h"

namespace shell {

std::optional<std::filesystem::path> pick_folder(const char* title) {
  @autoreleasepool {
    NSOpenPanel* panel = [NSOpenPanel openPanel];
    panel.title = [NSString stringWithUTF8String:title];
    panel.message = panel.title;
    panel.canChooseFiles = NO;
    panel.canChooseDirectories = YES;
    panel.allowsMultipleSelection = NO;
    panel.canCreateDirectories = NO;
    if ([panel runModal] != NSModalResponseOK || panel.URLs.count == 0) return std::nullopt;
    return std::filesystem::path(panel.URLs.firstObject.fileSystemRepresentation);
  }
}

}  // namespace shell
