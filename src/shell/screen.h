// The main screen: a heading and the block of the current stage, in one centred column, inside
// a panel that fills the window. It only draws; `App::ui` acts on what was pressed.
#pragma once

#include <cstdint>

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
  Pause,         // "Пауза", under the bar while files download
  Resume,        // "Продолжить", in its place while they are paused
  Limit,         // a speed limit chosen beside it: DownloadChoice::limit
};

// The speed limits the player may choose, in bytes a second, each with its name; 0: none.
struct SpeedChoice {
  std::uint64_t limit;
  const char* name;
};
inline constexpr SpeedChoice kSpeedChoices[] = {
    {0, "без ограничения"}, {10 << 20, "10 МБ/с"}, {5 << 20, "5 МБ/с"},
    {2 << 20, "2 МБ/с"},    {1 << 20, "1 МБ/с"},   {512 << 10, "512 КБ/с"},
};

// What the downloads' controls show: whether they are paused, and the limit; a limit chosen in
// the frame is put in `limit`.
struct DownloadChoice {
  bool paused = false;
  std::uint64_t limit = 0;
};

// Draws `stage` and tells which of its buttons was clicked in this frame. Runs on the UI thread
// between ImGui's frame start and its render.
// `downloads` is what the controls under the bar show while files download.
Pressed draw_screen(const Stage& stage, DownloadChoice* downloads = nullptr);

}  // namespace shell
