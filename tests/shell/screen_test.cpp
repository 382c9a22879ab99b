// The screen drawn by a real ImGui context without a window: the mouse is moved and pressed
// through ImGui's own input state, and items are found by what ImGui reports as hovered.
#include "shell/screen.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <chrono>
#include <string_view>
#include <thread>

#include "app_support.h"
#include "shell/app.h"
#include "shell/fonts.h"
#include "shell/imgui_compat.h"
#include "shell/self_update.h"
#include "shell/settings.h"
#include "support.h"

using shell::App;
using shell::create_context;
using shell::FontAtlas;
using shell::has_glyph;
using shell::heading_font;
using shell::key_event;
using shell::keyboard_navigation;
using shell::kHeading;
using shell::load_fonts;
using shell::new_font_atlas;
using shell::not_updated_note;
using shell::Stage;
using shell::without_backends;

namespace {

// Each test gets its own ImGui context and an App whose hooks record into `calls`. A test sets
// `app.stage` directly, draws frames, and then reads the hovered item, the drawn vertices or the
// recorded calls.
class ScreenTest : public ::testing::Test {
 protected:
  ScreenTest() {
    // As the launcher makes them: in an atlas of their own, before the context.
    FontAtlas fonts = new_font_atlas();
    EXPECT_TRUE(load_fonts(*fonts, 1.0f));
    create_context(std::move(fonts), 1.0f);
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from loading or saving window state in a file, which would carry over between
    // tests.
    io.IniFilename = nullptr;
    // The scan limits in `find` and the expected centre of 210 in the tests follow from this size.
    io.DisplaySize = {420, 260};
    io.DeltaTime = 1.0f / 60;
    without_backends();
    app.hooks = recording_hooks(calls);
    app.sa = tmp.path();
  }
  ~ScreenTest() override { ImGui::DestroyContext(); }

  // `Render` also ends the frame and fills the draw data that `extent_of` reads.
  void frame() {
    ImGui::NewFrame();
    app.ui();
    ImGui::Render();
  }

  // The position is set before the frame, so the id returned belongs to the frame just drawn; it
  // is 0 when no item is under the mouse.
  ImGuiID hovered_at(ImVec2 at) {
    ImGui::GetIO().MousePos = at;
    frame();
    return GImGui->HoveredId;
  }

  // Works for items directly in the window, whose ids are seeded by it. The window must have been
  // drawn once, or the lookup gives null.
  ImGuiID id_of(const char* label) { return ImGui::FindWindowByName("screen")->GetID(label); }

  // The rectangle of the button with this label, found by hovering; nothing when not drawn.
  std::optional<ImRect> find(const char* label) {
    // Makes sure the window exists and shows the current stage before `id_of` looks into it.
    frame();
    ImGuiID id = id_of(label);
    // A coarse grid is enough for anything at least 6 wide and 4 high. Each probe draws a frame,
    // so a label that is not there costs 65 × 70 = 4550 frames.
    for (float y = 1; y < 260; y += 4) {
      for (float x = 1; x < 420; x += 6) {
        if (hovered_at({x, y}) != id) continue;
        // From the point that hit, each edge moves outwards one pixel at a time while the same
        // item stays hovered.
        ImRect r{{x, y}, {x, y}};
        while (r.Min.x > 0 && hovered_at({r.Min.x - 1, y}) == id) r.Min.x -= 1;
        while (r.Max.x < 420 && hovered_at({r.Max.x + 1, y}) == id) r.Max.x += 1;
        while (r.Min.y > 0 && hovered_at({x, r.Min.y - 1}) == id) r.Min.y -= 1;
        while (r.Max.y < 260 && hovered_at({x, r.Max.y + 1}) == id) r.Max.y += 1;
        // The edges so far are the last hovered pixels. Adding one makes them exclusive: pixels
        // 120 to 299 give 120 and 300, a width of 180.
        r.Max.x += 1;
        r.Max.y += 1;
        return r;
      }
    }
    return std::nullopt;
  }

  // A button acts when the mouse is released over it after being pressed there, so hovering,
  // pressing and releasing get a frame each. The assertion leaves only this function; the calling
  // test goes on.
  void click(const char* label) {
    auto r = find(label);
    ASSERT_TRUE(r) << label << " is not on the screen";
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = r->GetCenter();
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
  }

  // The rectangle around everything drawn in this colour, or nothing.
  std::optional<ImRect> extent_of(ImU32 colour) {
    frame();
    std::optional<ImRect> out;
    ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col != colour) continue;
        // Starts from the first matching vertex, as a default rectangle would pull in the corner
        // at 0, 0.
        if (!out) out = ImRect(v.pos, v.pos);
        out->Add(v.pos);
      }
    }
    return out;
  }

  // Taken from the style in use, so the tests follow a change of theme.
  ImU32 dim_colour() {
    ImGui::NewFrame();
    ImU32 dim = ImGui::GetColorU32(ImGuiCol_TextDisabled);
    ImGui::EndFrame();
    return dim;
  }

  // Members are destroyed in reverse order: `app` goes before the `calls` its hooks record into
  // and before the folder it names.
  TempDir tmp;
  Calls calls;
  App app;
};

// Has to equal the colour the screen gives its error text. With another value a check that no
// error is drawn would pass without proving anything, so the test using it also checks that one is
// found.
ImU32 error_colour() { return IM_COL32(255, 128, 128, 255); }

}  // namespace

TEST_F(ScreenTest, FontsCoverEveryCharacterOfTheScreen) {
  std::vector<unsigned> characters{u'Ё', u'я', u'…', u'—', u'\uFFFD', u'é'};
  // The notes under the button, every character of them.
  std::string notes = not_updated_note("/private/var/folders/T/AppTranslocation/1/d/VelmorDrovask") +
                      not_updated_note("/Volumes/Velmor Drovask/VelmorDrovask");
  // The call returns how many bytes the character took, which moves `s` to the next one, and
  // stores the code point in the new element.
  for (const char* s = notes.c_str(); *s;) s += ImTextCharFromUtf8(&characters.emplace_back(), s, nullptr);
  for (unsigned c : characters)
    EXPECT_TRUE(has_glyph(ImGui::GetIO().Fonts->Fonts[0], static_cast<ImWchar>(c))) << c;
  // The heading font holds only what the heading says.
  ASSERT_NE(heading_font(), ImGui::GetIO().Fonts->Fonts[0]);
  // Goes byte by byte, which fits a heading of ASCII characters only.
  for (char c : std::string_view(kHeading)) EXPECT_TRUE(has_glyph(heading_font(), c)) << c;
}

TEST_F(ScreenTest, NeedFolderButtonChoosesAndCancelChangesNothing) {
  app.stage.value = Stage::NeedFolder{"в этой папке нет data/gta.dat: это не San Andreas"};
  click("Выбрать папку");
  EXPECT_EQ(calls.picks, 1);
  // `std::get` throws if the stage has become another one, so this checks the stage as well as its
  // message.
  EXPECT_EQ(std::get<Stage::NeedFolder>(app.stage.value).message,
            "в этой папке нет data/gta.dat: это не San Andreas");
}

TEST_F(ScreenTest, NeedFolderWithoutMessageHasNoErrorLine) {
  app.stage.value = Stage::NeedFolder{};
  auto plain = find("Выбрать папку");
  EXPECT_FALSE(extent_of(error_colour()));
  app.stage.value = Stage::NeedFolder{"refused"};
  auto with_message = find("Выбрать папку");
  EXPECT_TRUE(extent_of(error_colour()));
  ASSERT_TRUE(plain && with_message);
  // The message must push the button down by nearly a line: with a font size of 20, by more than
  // 18 pixels. The factor leaves room for whole-pixel measuring.
  EXPECT_LT(plain->Min.y + ImGui::GetFontSize() * 0.9f, with_message->Min.y);
}

TEST_F(ScreenTest, PlayButtonIs180By44AndCentred) {
  app.stage.value = Stage::Ready{};
  auto r = find("Играть");
  ASSERT_TRUE(r);
  EXPECT_NEAR(r->GetWidth(), 180, 1);
  EXPECT_NEAR(r->GetHeight(), 44, 1);
  // 210 is half the display width; the tolerances allow for `find` measuring in whole pixels.
  EXPECT_NEAR(r->GetCenter().x, 210, 1.5);
}

TEST_F(ScreenTest, TheNoteUnderTheButtonShowsOnlyWhenThereIsOne) {
  ImU32 dim = dim_colour();
  auto corners = [](const ImRect& r) { return std::array{r.Min.x, r.Min.y, r.Max.x, r.Max.y}; };
  app.stage.value = Stage::Ready{};
  auto plain = find("Играть");
  EXPECT_FALSE(extent_of(dim));
  for (std::string note : {not_updated_note("/Volumes/Velmor Drovask/VelmorDrovask"),
                           not_updated_note("/private/var/folders/T/AppTranslocation/1/d/VelmorDrovask")}) {
    app.stage.value = Stage::Ready{note};
    auto noted = find("Играть");
    // `find` has left the mouse elsewhere, but the note is found by its colour, so hovering does
    // not matter.
    auto line = extent_of(dim);
    ASSERT_TRUE(plain && noted && line) << note;
    EXPECT_EQ(corners(*noted), corners(*plain)) << note;  // the button stays where it was
    EXPECT_GT(line->Min.y, noted->Max.y) << note;
    EXPECT_LT(line->Max.y, 260) << note;
    EXPECT_NEAR(line->GetCenter().x, 210, 2) << note;
    // The note has to end inside the right padding; the extra pixel allows for rounding.
    EXPECT_LE(line->Max.x, 420 - ImGui::GetStyle().WindowPadding.x + 1) << note;
  }
}

TEST_F(ScreenTest, PlayClosesTheWindowOrShowsTheFailure) {
  app.stage.value = Stage::Ready{};
  click("Играть");
  EXPECT_EQ(calls.plays, 1);
  EXPECT_EQ(calls.closes, 1);

  // From here starting fails, so the close count must stay at 1 and the stage must carry the error
  // with its context in front.
  calls.play_result = fail(Error("No such file or directory").context("the game did not start"));
  click("Играть");
  EXPECT_EQ(calls.plays, 2);
  EXPECT_EQ(calls.closes, 1);
  EXPECT_EQ(app.stage, (Stage{Stage::Failed{"the game did not start: No such file or directory"}}));
}

TEST_F(ScreenTest, FailedButtonsRetryOrChooseAnotherFolder) {
  app.stage.value = Stage::Failed{"manifest.json: Couldn't connect to server"};
  click("Другая папка");
  EXPECT_EQ(calls.picks, 1);
  EXPECT_EQ(calls.jobs, 0);
  click("Ещё раз");
  EXPECT_EQ(calls.picks, 1);
  EXPECT_EQ(std::get<Stage::Working>(app.stage.value).text, "Начинаю…");
  // The stage changes within the click, while the job is counted on its own time, so the count is
  // read only after waiting.
  wait_for_jobs(calls, 1);
  EXPECT_EQ(calls.jobs, 1);
}

TEST_F(ScreenTest, WorkingHasNoButtonAndClampsTheBar) {
  ImU32 fill = 0;
  ImGui::NewFrame();
  fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
  ImGui::EndFrame();
  struct {
    float fraction;
    bool drawn;
  } cases[] = {{-0.5f, false}, {1.7f, true}, {0.5f, true}};
  // Measured in the 1.7 case, which therefore has to stand before the 0.5 case that is compared
  // with half of it.
  std::optional<ImRect> full;
  for (auto c : cases) {
    app.stage.value = Stage::Working{"Проверяю обновления…", c.fraction};
    auto e = extent_of(fill);
    // A bar of no width counts as not drawn, even if some vertices have its colour.
    EXPECT_EQ(e.has_value() && e->Max.x > e->Min.x, c.drawn) << c.fraction;
    if (c.fraction > 1) full = e;
    if (c.fraction == 0.5f && full && e) {
      EXPECT_NEAR(e->GetWidth(), full->GetWidth() / 2, 2);
      EXPECT_LE(full->Max.x, 420 - ImGui::GetStyle().WindowPadding.x + 1);
    }
    // Only the drawing is clamped; the stage keeps the fraction it was given.
    EXPECT_EQ(std::get<Stage::Working>(app.stage.value).fraction, c.fraction);
  }
  EXPECT_FALSE(find("Ещё раз"));
  EXPECT_EQ(calls.picks + calls.plays, 0);
}

TEST_F(ScreenTest, KeyboardTabThenEnterOrSpacePresses) {
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Outside the window, so that no button is hovered and only the keys can press one.
  io.MousePos = {-1, -1};
  // Three frames: key down, key up, then an event without shift, so that a held shift does not
  // reach the next press. Navigation is updated after each event and before the frame that takes
  // it up.
  auto press = [&](ImGuiKey key, bool shift = false) {
    key_event(key, true, shift);
    keyboard_navigation();
    frame();
    key_event(key, false, shift);
    keyboard_navigation();
    frame();
    key_event(key, false);
    keyboard_navigation();
    frame();
  };
  app.stage.value = Stage::NeedFolder{};
  // The buttons must have been drawn once before Tab can move to them.
  frame();
  press(ImGuiKey_Tab);
  press(ImGuiKey_Enter);
  EXPECT_EQ(calls.picks, 1);
  press(ImGuiKey_Space);
  EXPECT_EQ(calls.picks, 2);
  // In the Failed stage Tab goes on from the first button to the second.
  app.stage.value = Stage::Failed{"boom"};
  frame();
  press(ImGuiKey_Tab);
  press(ImGuiKey_Tab);
  press(ImGuiKey_Enter);
  EXPECT_EQ(calls.picks, 3);  // "Другая папка"
  EXPECT_EQ(calls.jobs, 0);
  // Shift+Tab goes back to the first.
  press(ImGuiKey_Tab, true);
  press(ImGuiKey_Enter);
  EXPECT_EQ(calls.picks, 3);
  EXPECT_EQ(std::get<Stage::Working>(app.stage.value).text, "Начинаю…");  // "Ещё раз"
  // Lets the started job reach `calls` before the fixture is destroyed.
  wait_for_jobs(calls, 1);
}

TEST_F(ScreenTest, LongErrorsWrapAndAreCutAtTheBottom) {
  std::string words;
  for (int i = 0; i < 60; ++i) words += "слово ";
  // In turn: text that wraps at spaces, one word wider than the window, empty lines, and UTF-8
  // lead bytes without the bytes that should follow them.
  for (std::string text :
       {words, std::string(400, 'x'), std::string("\n\nпусто\n"), std::string(120, '\xD0') + "end"}) {
    app.stage.value = Stage::Failed{text};
    frame();  // draws without looping forever on a word wider than the column
  }
  app.stage.value = Stage::Failed{"\n\nпусто\n"};
  EXPECT_TRUE(find("Ещё раз"));
  // Sixty words take many lines; the buttons then lie below the window's edge, not on top.
  app.stage.value = Stage::Failed{words};
  EXPECT_FALSE(find("Другая папка"));
}

// A hint stands on a line of its own in front of the chain, under "Играть" and on the error
// screen alike, and both wrap inside the window: the note under the button, and the error above
// its buttons, which stay on the screen.
TEST_F(ScreenTest, AHintAndItsChainWrapInsideTheWindow) {
  const std::string error =
      "Серверы обновлений недоступны\nmanifest.json: Failed to connect to 127.0.0.1 port 47613 after 0 ms: "
      "Couldn't connect to server";
  float left = ImGui::GetStyle().WindowPadding.x - 1, right = 420 - ImGui::GetStyle().WindowPadding.x + 1;
  app.stage.value = Stage::Ready{"Не удалось обновить: " + error};
  ImU32 dim = dim_colour();
  auto play = find("Играть");
  auto note = extent_of(dim);
  ASSERT_TRUE(play && note);
  EXPECT_GT(note->Min.y, play->Max.y);
  EXPECT_LT(note->Max.y, 260);
  EXPECT_GE(note->Min.x, left);
  EXPECT_LE(note->Max.x, right);
  // The hint's line and the chain's, which takes more than one.
  EXPECT_GT(note->GetHeight(), 2.5f * ImGui::GetFontSize() * 0.85f);

  app.stage.value = Stage::Failed{error};
  auto shown = extent_of(error_colour());
  auto retry = find("Ещё раз"), other = find("Другая папка");
  ASSERT_TRUE(shown && retry && other);
  EXPECT_GE(shown->Min.x, left);
  EXPECT_LE(shown->Max.x, right);
  EXPECT_GT(shown->GetHeight(), 2.5f * ImGui::GetFontSize());
  EXPECT_GT(retry->Min.y, shown->Max.y);
  EXPECT_LT(other->Max.y, 260);
}

TEST_F(ScreenTest, TheLineUnderTheBarShowsOnlyWhileAFileDownloads) {
  ImU32 dim = dim_colour();
  app.stage.value = Stage::Working{"Проверяю обновления…", 0};
  EXPECT_FALSE(extent_of(dim));
  app.stage.value = Stage::Working{"Скачиваю models/gta3.img", 0.5f, "12,5 из 310,0 МБ · 4,2 МБ/с"};
  auto line = extent_of(dim);
  ASSERT_TRUE(line);
  EXPECT_NEAR(line->GetCenter().x, 210, 2);  // centred like every other line
}

// Under the bar while files download, and only then: "Пауза", which turns to "Продолжить", and the
// speed limit, which holds at once and is kept in the settings file.
TEST_F(ScreenTest, PauseAndTheSpeedLimitStandUnderTheBarWhileFilesDownload) {
  ScopedEnv home{"HOME", (tmp / "home").string()};
  for (const char* text : {"Проверяю обновления…", "Переношу файлы…"}) {
    app.stage.value = Stage::Working{text, 0.5f};
    EXPECT_FALSE(find("Пауза")) << text;
    EXPECT_FALSE(find("##speed")) << text;
  }
  app.stage.value = Stage::Working{"Скачиваю models/gta3.img", 0.5f, "12,5 из 310,0 МБ · 4,2 МБ/с", true};
  click("Пауза");
  EXPECT_TRUE(app.control->paused);
  EXPECT_FALSE(find("Пауза"));
  click("Продолжить");
  EXPECT_FALSE(app.control->paused);
  ASSERT_TRUE(find("Пауза"));

  click("##speed");
  ImGuiWindow* popup = ImGui::FindWindowByName("##Combo_00");
  ASSERT_TRUE(popup) << "the speed choices did not open";
  ImGuiID choice = popup->GetID("1 МБ/с");
  std::optional<ImVec2> at;
  for (float y = 1; y < 260 && !at; y += 2)
    for (float x = 1; x < 420 && !at; x += 4)
      if (hovered_at({x, y}) == choice) at = ImVec2{x, y};
  ASSERT_TRUE(at) << "no choice 1 МБ/с";
  ImGuiIO& io = ImGui::GetIO();
  io.MousePos = *at;
  frame();
  io.MouseDown[0] = true;
  frame();
  io.MouseDown[0] = false;
  frame();
  EXPECT_EQ(app.control->limit, std::uint64_t{1} << 20);
  auto saved =
      shell::parse_settings(slurp(tmp / "home/Library/Application Support/VelmorDrovask/settings.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->download_limit, std::uint64_t{1} << 20);
}
