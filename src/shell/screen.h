// The main screen: a heading and the block of the current stage, in one centred column, inside
// a panel that fills the window. It only draws; `App::ui` acts on what was pressed.
#pragma once

#include "shell/app.h"

namespace shell {

// What the heading says, in the heading font (which holds these letters alone).
inline constexpr const char* kHeading = "Velmor Drovask";

// The button pressed in a frame; at most one, since only one acts.
enum class Pressed {
  Nothing,
  ChooseFolder,  // "Выбрать папку"
  Play,          // "Играть"
  Retry,         // "Ещё раз"
  OtherFolder,   // "Другая папка"
};

// Draws `stage` and tells which of its buttons was clicked in this frame. Runs on the UI thread
// between ImGui's frame start and its render.
Pressed draw_screen(const Stage& stage);

}  // namespace shell
