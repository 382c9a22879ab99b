// The launcher's run-time state and the operations that change it. Everything here runs on
// the UI thread; the only other thread is a preparation job's worker, which reaches `App`
// through the channel alone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "error.h"
#include "progress.h"

struct Stage {
  // The user must choose the San Andreas folder; `message` is the last refusal, if any.
  struct NeedFolder {
    std::optional<std::string> message;
    bool operator==(const NeedFolder&) const = default;
  };
  // A job runs; `fraction` is stored as sent and clamped only when drawn.
  struct Working {
    std::string text;
    float fraction = 0;
    std::string detail{};  // the smaller line under the bar, when not empty
    bool operator==(const Working&) const = default;
  };
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };

  std::variant<NeedFolder, Working, Ready, Failed> value;
  bool operator==(const Stage&) const = default;
};

// The input and output that `App` reaches out to. `main` plugs in the real ones; tests plug in
// stand-ins where the real thing cannot be driven (a native dialog) or must not happen (ending
// the test process).
struct Hooks {
  // Runs the preparation job on the worker thread.
  std::function<void(std::filesystem::path sa, ProgressSender)> body;
  // The modal folder dialog; nothing when the user cancels.
  std::function<std::optional<std::filesystem::path>()> pick_folder;
  // Starts the game.
  std::function<Result<>()> play;
  // Starts the program at the path and ends this process with status 0.
  std::function<void(const std::filesystem::path&)> relaunch;
  // Asks the window to close.
  std::function<void()> close_window;
};

struct App {
  std::optional<ProgressReceiver> receiver;
  std::optional<std::filesystem::path> sa;
  Stage stage;
  Hooks hooks;

  // Starts a preparation job for `sa`; does nothing when there is no folder.
  void start();
  // Lets the user choose the San Andreas folder, checks and remembers it, and starts a job.
  void choose();
  // The button of the Ready stage: starts the game and closes the window, or shows the failure.
  void play();
  // The Failed stage's buttons: "Ещё раз" prepares again, "Другая папка" chooses another folder.
  void retry();
  void choose_other();
  // Applies the job's waiting messages, then draws the screen and acts on what was pressed.
  // Runs once per frame. It alone needs the toolkit, so it is built with the screen (ui.cpp).
  void ui();
  // Applies the job's waiting messages in the order they were sent.
  void drain();
};

// The creation step: reads the remembered folder and, when it still passes the folder check,
// starts the job at once. Failures here are not shown: the user is asked for the folder.
App create_app(Hooks hooks);
