// The screen's fonts: a system font that covers Cyrillic, at the body size and at the
// heading's 32 points, rasterised for the display's scale so text stays crisp.
#pragma once

#include <filesystem>
#include <optional>

#include "error.h"

struct ImFont;
struct ImFontAtlas;

namespace shell {

inline constexpr float kBodySize = 16;
inline constexpr float kHeadingSize = 32;

// A font file of the system that covers Russian; nothing when none is found.
std::optional<std::filesystem::path> system_font_path();

// Adds the body font (the default) and the heading font (kHeading's letters) to `atlas`, for a display of
// `scale` pixels per point, and makes ahead what the first frame needs of them (make_glyphs in
// imgui_compat.h). Uses no ImGui context: another thread may do it while none exists, as ImGui's
// allocator looks at the current one. Without a system font the atlas stays empty, and the
// toolkit's own font draws the screen.
Result<> load_fonts(ImFontAtlas& atlas, float scale);

// The heading font, or the current font when only the toolkit's own is loaded.
ImFont* heading_font();

}  // namespace shell
