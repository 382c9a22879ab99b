#include "fonts.h"

#include <imgui.h>

Result<> load_fonts(float scale) {
  ImGuiIO& io = ImGui::GetIO();
  auto path = system_font_path();
  if (!path) return fail("no system font covers Cyrillic");
  const ImWchar* ranges = io.Fonts->GetGlyphRangesCyrillic();
  ImFontConfig config;
  config.OversampleH = 2;
  for (float size : {kBodySize, kHeadingSize}) {
    if (!io.Fonts->AddFontFromFileTTF(path->c_str(), size * scale, &config, ranges))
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
