// The screen's fonts: a system font that covers Cyrillic, at the body size and at the
// heading's 32 points, rasterised for the display's scale so text stays crisp.
#pragma once

#include <filesystem>
#include <optional>

#include "error.h"

struct ImFont;

namespace shell {

inline constexpr float kBodySize = 16;
inline constexpr float kHeadingSize = 32;

// A font file of the system that covers Russian; nothing when none is found.
std::optional<std::filesystem::path> system_font_path();

// Adds the body font (the default) and the heading font to the current ImGui context.
// `scale` is the display's pixels per point. Without a system font the toolkit's own stays.
Result<> load_fonts(float scale);

// The heading font, or the current font when only the toolkit's own is loaded.
ImFont* heading_font();

}  // namespace shell
