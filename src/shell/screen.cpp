/*
 * Draws the launcher's single panel for the current stage and reports which control was pressed in
 * this frame. It runs anew each frame and keeps no state: the stage is only read, and the caller
 * acts on the returned value. The one thing written back is the speed limit in the caller's
 * DownloadChoice. The helpers centre each item by moving the cursor just before it is drawn, so
 * every width has to be known beforehand.
 */
#include "shell/screen.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <string_view>

#include "shell/fonts.h"
#include "shell/imgui_compat.h"

namespace shell {

namespace {

constexpr float kHeadingGap = 24;
const ImVec2 kPlayButton{180, 44};
const ImVec4 kErrorColour{1.0f, 128 / 255.0f, 128 / 255.0f, 1.0f};
constexpr float kDetailScale = 0.85f;  // the small line under the bar or the button

// Moves the cursor for the very next item only: 180 wide in a column of 400 shifts it by 110. An
// item wider than the column stays at the left edge.
void centre_next(float width) {
  float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail - width) / 2));
}

// A label wrapped at the column's width, each line centred.
void label(std::string_view text, const ImVec4* colour = nullptr) {
  ImFont* font = ImGui::GetFont();
  float size = ImGui::GetFontSize();
  float width = ImGui::GetContentRegionAvail().x;
  if (colour) ImGui::PushStyleColor(ImGuiCol_Text, *colour);
  const char* s = text.data();
  const char* end = s + text.size();
  ImGui::BeginGroup();
  // The body runs at least once, so an empty text still draws one empty line.
  do {
    const char* line_end = wrap_position(font, size, s, end, width);
    // A word wider than the column still moves on, by one whole character.
    if (line_end == s && s < end) {
      // Steps over UTF-8 continuation bytes (10xxxxxx), so a two-byte Cyrillic letter is not
      // split. Without this step s would stay put and the loop would not end.
      do ++line_end;
      while (line_end < end && (static_cast<unsigned char>(*line_end) & 0xC0) == 0x80);
    }
    // A newline inside the wrapped stretch ends the line earlier.
    if (const char* nl = std::find(s, line_end, '\n'); nl != line_end) line_end = nl;
    // Trailing blanks are left out of the measured width, or the line would sit off centre.
    const char* trimmed = line_end;
    while (trimmed > s && (trimmed[-1] == ' ' || trimmed[-1] == '\n')) --trimmed;
    centre_next(ImGui::CalcTextSize(s, trimmed).x);
    ImGui::TextUnformatted(s, trimmed);
    // Blanks and newlines between lines are swallowed, so "a\n\nb" gives two lines with no gap.
    s = line_end;
    while (s < end && (*s == ' ' || *s == '\n')) ++s;
  } while (s < end);
  ImGui::EndGroup();
  if (colour) ImGui::PopStyleColor();
}

// A quieter line under the main element of a block, that says more of it.
void small_label(std::string_view text) {
  // Pushed before label() runs, because label() wraps and centres by the current font size.
  push_font_scale(kDetailScale);
  label(text, &ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  pop_font_scale();
}

bool button(const char* caption, ImVec2 size = {0, 0}) {
  // Without a given width this repeats ImGui's own sum, the caption plus padding on both sides, so
  // that the button is centred by its real size.
  float width = size.x > 0 ? size.x : ImGui::CalcTextSize(caption).x + ImGui::GetStyle().FramePadding.x * 2;
  centre_next(width);
  return ImGui::Button(caption, size);
}

// The name of the speed limit `limit`: one of the choices, else its bytes a second (a limit
// written in the settings file by hand).
std::string speed_name(std::uint64_t limit) {
  for (const SpeedChoice& choice : kSpeedChoices)
    if (choice.limit == limit) return choice.name;
  return std::to_string(limit) + " байт/с";
}

// "Пауза" or "Продолжить" and the speed limit, side by side under the bar.
Pressed download_controls(DownloadChoice& downloads) {
  Pressed pressed = Pressed::Nothing;
  const char* caption = downloads.paused ? "Продолжить" : "Пауза";
  std::string preview = "Скорость: " + speed_name(downloads.limit);
  const ImGuiStyle& style = ImGui::GetStyle();
  float button_width = ImGui::CalcTextSize(caption).x + style.FramePadding.x * 2;
  // Sized for the widest choice, so the row does not shift when another is picked. The frame
  // height added below leaves room for the combo's arrow. A limit outside the choices is not
  // measured.
  float combo_width = 0;
  for (const SpeedChoice& choice : kSpeedChoices)
    combo_width =
        std::max(combo_width, ImGui::CalcTextSize(("Скорость: " + std::string(choice.name)).c_str()).x);
  combo_width += style.FramePadding.x * 2 + ImGui::GetFrameHeight();
  centre_next(button_width + style.ItemSpacing.x + combo_width);
  // The press is only reported; downloads.paused is left for the caller to change.
  if (ImGui::Button(caption)) pressed = downloads.paused ? Pressed::Resume : Pressed::Pause;
  ImGui::SameLine();
  ImGui::SetNextItemWidth(combo_width);
  if (ImGui::BeginCombo("##speed", preview.c_str())) {
    for (const SpeedChoice& choice : kSpeedChoices) {
      // Picking the limit already in force reports nothing.
      if (ImGui::Selectable(choice.name, choice.limit == downloads.limit) &&
          choice.limit != downloads.limit) {
        // Stored before returning, so the caller finds the new limit in place when it handles
        // Pressed::Limit.
        downloads.limit = choice.limit;
        pressed = Pressed::Limit;
      }
    }
    ImGui::EndCombo();
  }
  return pressed;
}

}  // namespace

Pressed draw_screen(const Stage& stage, DownloadChoice* downloads) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  // Set every frame, so the panel keeps filling the window's work area.
  ImGui::SetNextWindowPos(viewport->WorkPos);
  ImGui::SetNextWindowSize(viewport->WorkSize);
  constexpr ImGuiWindowFlags kPanel =
      ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin("screen", nullptr, kPanel);

  ImGui::Dummy({0, kHeadingGap});
  push_font(heading_font());
  label(kHeading);
  ImGui::PopFont();
  ImGui::Dummy({0, kHeadingGap});

  Pressed pressed = Pressed::Nothing;
  // A stage of none of the shapes below shows the heading alone.
  if (auto* need = std::get_if<Stage::NeedFolder>(&stage.value)) {
    label("Укажи папку с установленной GTA San Andreas.");
    if (need->message) label(*need->message, &kErrorColour);
    if (button("Выбрать папку")) pressed = Pressed::ChooseFolder;
  } else if (auto* working = std::get_if<Stage::Working>(&stage.value)) {
    label(working->text);
    // The width of -FLT_MIN stretches the bar to the right edge, and the empty overlay text
    // replaces ImGui's default percentage.
    ImGui::ProgressBar(std::clamp(working->fraction, 0.0f, 1.0f), ImVec2(-FLT_MIN, 0), "");
    if (!working->detail.empty()) small_label(working->detail);
    if (working->downloading && downloads) pressed = download_controls(*downloads);
  } else if (auto* ready = std::get_if<Stage::Ready>(&stage.value)) {
    if (button("Играть", kPlayButton)) pressed = Pressed::Play;
    if (ready->note) small_label(*ready->note);
  } else if (auto* failed = std::get_if<Stage::Failed>(&stage.value)) {
    label(failed->text, &kErrorColour);
    // Both buttons are drawn before either result is tested; testing the first at once could leave
    // out the second in the frame of a press.
    bool retry = button("Ещё раз");
    bool other = button("Другая папка");
    if (other) pressed = Pressed::OtherFolder;
    else if (retry) pressed = Pressed::Retry;
  }

  // ImGui needs End() for each Begin(), whatever Begin() returned, so no branch above may return
  // early.
  ImGui::End();
  return pressed;
}

}  // namespace shell
