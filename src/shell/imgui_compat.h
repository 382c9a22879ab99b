// The calls whose form depends on the Dear ImGui release. Debian's 1.86 and the current releases
// (1.92 on) differ in key input and in fonts; every test of IMGUI_VERSION_NUM is in this file's
// source, so the rest of the window code reads the same against both.
#pragma once

#include <imgui.h>

#include <memory>

namespace shell {

// Tab and Shift+Tab move the keyboard focus through the buttons; Space or Enter presses the
// focused one, as in a dialog. Call after the backend's frame start, before ImGui's.
void keyboard_navigation();

// Reports a key going down or up, and whether Shift is held, as a platform backend does. Tests
// drive the keyboard with it.
void key_event(ImGuiKey key, bool down, bool shift = false);

// A font atlas made before the context that will use it, freed as ImGui frees what it allocated.
struct FontAtlasDelete {
  void operator()(ImFontAtlas* atlas) const { IM_DELETE(atlas); }
};
using FontAtlas = std::unique_ptr<ImFontAtlas, FontAtlasDelete>;

// A new, empty atlas that no context uses yet.
FontAtlas new_font_atlas();

// Adds the TrueType font at `path` to `atlas` at `points`, drawn crisp on a display of `scale`
// pixels per point and covering at least `ranges`. Nothing when the file cannot be read.
ImFont* add_font(ImFontAtlas& atlas, const char* path, float points, float scale, const ImWchar* ranges);

// Makes in `atlas` what the first frame would otherwise make of its fonts before drawing: with
// Dear ImGui 1.86 every glyph of every font, rasterised into the pixels the renderer uploads.
// Later releases rasterise a glyph when it is first drawn, and this does nothing.
void make_glyphs(ImFontAtlas& atlas);

// Whether fonts added for a display of `made_for` pixels per point draw crisp on one of `scale`:
// with Dear ImGui 1.86 only on the same; later releases rasterise for the display as they draw.
bool fonts_fit(float made_for, float scale);

// Makes a new ImGui context current, which takes `fonts` as its own (their glyphs made for a
// display of `scale` pixels per point) and frees them with itself.
void create_context(FontAtlas fonts, float scale);

// Makes `font`, at the size it was added with, the current one until ImGui::PopFont.
void push_font(ImFont* font);

// Draws what follows in the current font at `factor` times its size, until `pop_font_scale`.
void push_font_scale(float factor);
void pop_font_scale();

// Where a line of `text` in `font` at `size` (the current, scaled font size) must end to fit in
// `width`; `end` when all of it fits.
const char* wrap_position(ImFont* font, float size, const char* text, const char* end, float width);

// Whether `font` has a glyph of its own for `c`, the fallback glyph not counted.
bool has_glyph(ImFont* font, ImWchar c);

// Readies the current context for frames that no platform backend feeds and no renderer
// draws, as in tests: keys that `key_event` can report, and fonts ready to draw. Call after the
// fonts are added.
void without_backends();

}  // namespace shell
