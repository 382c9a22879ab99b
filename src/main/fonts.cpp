#include "fonts.h"

#include <imgui.h>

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

}  // namespace

Result<> load_fonts(float scale) {
  ImGuiIO& io = ImGui::GetIO();
  auto path = system_font_path();
  if (!path) return fail("no system font covers Cyrillic");
  ImFontConfig config;
  config.OversampleH = 2;
  for (float size : {kBodySize, kHeadingSize}) {
    if (!io.Fonts->AddFontFromFileTTF(path->c_str(), size * scale, &config, kRanges))
      return fail("cannot load the font " + path->string());
  }
  // Glyphs are rasterised in pixels; the layout stays in points.
  io.FontGlobalScale = 1.0f / scale;
  return {};
}

ImFont* heading_font() {
  ImGuiIO& io = ImGui::GetIO();
  return io.Fonts->Fonts.Size > 1 ? io.Fonts->Fonts[1] : ImGui::GetFont();
}
