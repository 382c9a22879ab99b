#include "shell/fonts.h"

#include <utility>

#include "shell/imgui_compat.h"

namespace shell {

namespace {

// Latin, Cyrillic, and the punctuation the screen's texts use ("…", "—", "«»", "№"), plus the
// replacement character that stands in for undecodable bytes in file names.
const ImWchar kRanges[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1
    0x0400, 0x052F,  // Cyrillic and its supplement
    0x2000, 0x206F,  // General Punctuation
    0x2116, 0x2116,  // numero sign
    0xFFFD, 0xFFFD,  // replacement character
    0,
};

// The heading (kHeading) is the game's name, in Latin letters. A heading font of every range
// above would fill two thirds of the glyph atlas, which is made and uploaded before the first
// frame.
const ImWchar kHeadingRanges[] = {
    0x0020,
    0x007E,  // Basic Latin
    0,
};

}  // namespace

Result<> load_fonts(ImFontAtlas& atlas, float scale) {
  auto path = system_font_path();
  if (!path) return fail("no system font covers Cyrillic");
  for (auto [size, ranges] : {std::pair{kBodySize, kRanges}, std::pair{kHeadingSize, kHeadingRanges}}) {
    if (!add_font(atlas, path->c_str(), size, scale, ranges))
      return fail("cannot load the font " + path->string());
  }
  make_glyphs(atlas);
  return {};
}

ImFont* heading_font() {
  ImGuiIO& io = ImGui::GetIO();
  return io.Fonts->Fonts.Size > 1 ? io.Fonts->Fonts[1] : ImGui::GetFont();
}

}  // namespace shell
