#include "shell/imgui_compat.h"

// Two forms: Debian's 1.86, and the releases from 1.92 on, which a Mac build takes by tag. The
// ones between are built and tested nowhere, so they are refused rather than half served.
#if IMGUI_VERSION_NUM > 18600 && IMGUI_VERSION_NUM < 19200
#error "Dear ImGui 1.86 or 1.92 and later is needed"
#endif

#include <imgui_internal.h>

namespace shell {

FontAtlas new_font_atlas() { return FontAtlas(IM_NEW(ImFontAtlas)()); }

#if IMGUI_VERSION_NUM <= 18600

void keyboard_navigation() {
  ImGuiIO& io = ImGui::GetIO();
  auto down = [&](ImGuiKey key) { return io.KeyMap[key] >= 0 && io.KeysDown[io.KeyMap[key]]; };
  // ImGui 1.86 focuses a button on Tab without showing it and will not press it then; a move
  // down (up with Shift) through the column shows the focus and lets the button be pressed.
  if (down(ImGuiKey_Tab)) {
    io.NavInputs[io.KeyShift ? ImGuiNavInput_KeyUp_ : ImGuiNavInput_KeyDown_] = 1.0f;
    io.KeysDown[io.KeyMap[ImGuiKey_Tab]] = false;
  }
  // Space presses the focused button; Enter does the same, as in a dialog.
  if (down(ImGuiKey_Enter) || down(ImGuiKey_KeyPadEnter)) io.NavInputs[ImGuiNavInput_Activate] = 1.0f;
}

void key_event(ImGuiKey key, bool down, bool shift) {
  ImGuiIO& io = ImGui::GetIO();
  io.KeyShift = shift;
  io.KeysDown[io.KeyMap[key]] = down;
}

ImFont* add_font(ImFontAtlas& atlas, const char* path, float points, float scale, const ImWchar* ranges) {
  ImFontConfig config;
  config.OversampleH = 2;
  return atlas.AddFontFromFileTTF(path, points * scale, &config, ranges);
}

void make_glyphs(ImFontAtlas& atlas) {
  // The form the OpenGL renderer uploads: made here, it is not converted at the first frame.
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
}

bool fonts_fit(float made_for, float scale) { return made_for == scale; }

void create_context(FontAtlas fonts, float scale) {
  // Glyphs of the fonts added for `scale` are rasterised in pixels; the layout stays in points.
  // The toolkit's own font, added when there is none, is drawn at its size in pixels.
  float global_scale = fonts->Fonts.empty() ? 1.0f : 1.0f / scale;
  ImGui::CreateContext(fonts.get());
  GImGui->FontAtlasOwnedByContext = true;
  fonts.release();
  ImGui::GetIO().FontGlobalScale = global_scale;
}

void push_font(ImFont* font) { ImGui::PushFont(font); }

void push_font_scale(float factor) { ImGui::SetWindowFontScale(factor); }

void pop_font_scale() { ImGui::SetWindowFontScale(1.0f); }

const char* wrap_position(ImFont* font, float size, const char* text, const char* end, float width) {
  return font->CalcWordWrapPositionA(size / font->FontSize, text, end, width);
}

bool has_glyph(ImFont* font, ImWchar c) { return font->FindGlyphNoFallback(c) != nullptr; }

void without_backends() {
  ImGuiIO& io = ImGui::GetIO();
  // A platform backend maps ImGui's keys to its own key codes; here each key is its own.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
}

#else

// Tab and Shift+Tab show the focus as they move it, and Enter presses like Space, by ImGui
// itself. But Tab moves on only from a button that is still drawn: when the focused one went
// with its stage, Tab starts again from the first button once the focus is no longer shown.
void keyboard_navigation() {
  const ImGuiContext& g = *GImGui;
  if (g.NavId != 0 && !g.NavIdIsAlive) ImGui::SetNavCursorVisible(false);
}

void key_event(ImGuiKey key, bool down, bool shift) {
  ImGuiIO& io = ImGui::GetIO();
  io.AddKeyEvent(ImGuiMod_Shift, shift);
  io.AddKeyEvent(key, down);
}

// Glyphs are rasterised when first drawn, for the framebuffer scale that the platform backend
// reports: a scale of our own would multiply with it. The ranges only serve a renderer that
// cannot update its textures.
ImFont* add_font(ImFontAtlas& atlas, const char* path, float points, float /*scale*/, const ImWchar* ranges) {
  return atlas.AddFontFromFileTTF(path, points, nullptr, ranges);
}

void make_glyphs(ImFontAtlas&) {}

bool fonts_fit(float, float) { return true; }

void create_context(FontAtlas fonts, float /*scale*/) {
  ImGui::CreateContext(fonts.get());
  // As for the atlas a context makes for itself: it updates it every frame and frees it.
  fonts.release()->OwnerContext = ImGui::GetCurrentContext();
}

void push_font(ImFont* font) { ImGui::PushFont(font, font->LegacySize); }

void push_font_scale(float factor) { ImGui::PushFont(nullptr, ImGui::GetFont()->LegacySize * factor); }

void pop_font_scale() { ImGui::PopFont(); }

const char* wrap_position(ImFont* font, float size, const char* text, const char* end, float width) {
  return font->CalcWordWrapPosition(size, text, end, width);
}

bool has_glyph(ImFont* font, ImWchar c) { return font->IsGlyphInFont(c); }

// Glyphs are then made on demand, as for the real renderer; nobody uploads them.
void without_backends() { ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures; }

#endif

}  // namespace shell
