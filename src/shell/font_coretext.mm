// The system font on macOS, found through CoreText: the file behind the UI font family.
#import <CoreText/CoreText.h>
#import <Foundation/Foundation.h>

#include "shell/fonts.h"

namespace shell {

std::optional<std::filesystem::path> system_font_path() {
  @autoreleasepool {
    // Helvetica Neue covers Cyrillic and is a plain TrueType collection ImGui can read.
    CTFontRef font = CTFontCreateWithName(CFSTR("Helvetica Neue"), kBodySize, nullptr);
    if (!font) return std::nullopt;
    CFURLRef url = static_cast<CFURLRef>(CTFontCopyAttribute(font, kCTFontURLAttribute));
    CFRelease(font);
    if (!url) return std::nullopt;
    char buffer[4096];
    bool ok = CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(buffer), sizeof buffer);
    CFRelease(url);
    if (!ok) return std::nullopt;
    return std::filesystem::path(buffer);
  }
}

}  // namespace shell
