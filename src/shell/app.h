// The launcher's run-time state and the operations that change it. Everything here runs on
// the UI thread; the only other thread is a preparation job's worker, which reaches `App`
// through the channel alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "error.h"
#include "shell/home_lock.h"
#include "shell/progress.h"
#include "update/download_control.h"

namespace shell {

// The text of the Failed stage while another launcher works in the same launcher home.
inline constexpr const char* kAlreadyRunning = "Лаунчер уже запущен.";

struct Stage {
  // The user must choose the San Andreas folder; `message` is the last refusal, if any.
  struct NeedFolder {
    std::optional<std::string> message;
    bool operator==(const NeedFolder&) const = default;
  };
  // The shapes a job's messages bring (progress.h).
  using Working = shell::Working;
  using Ready = shell::Ready;
  using Failed = shell::Failed;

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
  // Taken by the creation step and kept for the life of the process; let go only for a
  // relaunch. An App made without the creation step holds none and needs none.
  HomeLock lock;
  // The player's pause and speed limit, which the job's downloads follow.
  std::shared_ptr<update::DownloadControl> control = std::make_shared<update::DownloadControl>();

  // Starts a preparation job for `sa`; does nothing when there is no folder. When no thread
  // can be started for it, the stage is Failed with "failed to spawn thread" and the system's
  // reason, and the receiver stays as it was.
  void start();
  // Lets the user choose the San Andreas folder, checks and remembers it, and starts a job.
  void choose();
  // The button of the Ready stage: starts the game and closes the window, or shows the failure.
  void play();
  // What the creation step does once the launcher home is this launcher's: reads the
  // remembered folder and starts a job when it still passes the folder check; otherwise the
  // stage asks for the folder, with no message.
  void open();
  // "Ещё раз" of the Failed stage: a new job for `sa`, or `open` when this launcher has only
  // just taken the launcher home and knows no folder yet. Does nothing while another launcher
  // holds the home.
  void retry();
  // "Другая папка" of the Failed stage: the folder choice. Does nothing while another launcher
  // holds the home. A cancelled dialog leaves the stage as it was, the refusal included: the lock
  // taken for the dialog is kept, so the next press of either button works at once.
  void choose_other();
  // "Пауза" and "Продолжить" under the bar while files download.
  void pause(bool paused);
  // The speed limit chosen under the bar, in bytes a second (0: none): it holds at once, and is
  // kept in the settings file for the next runs; a failure to keep it is only logged.
  void limit(std::uint64_t bytes_a_second);
  // Tries the launcher home's lock again when another launcher held it. False while it still
  // does. Never changes the stage: what follows the claim decides what the screen shows.
  bool claim_home();
  // Applies the job's waiting messages, then draws the screen and acts on what was pressed.
  // Runs once per frame. It alone needs the toolkit, so it is built with the screen (ui.cpp).
  void ui();
  // Applies the job's waiting messages in the order they were sent.
  void drain();
};

// The creation step: takes the launcher home's lock, then reads the remembered folder and, when
// it still passes the folder check, starts the job at once. Failures of the reading are not
// shown: the user is asked for the folder. While another launcher holds the lock, nothing is
// read or started and the stage is Failed with `kAlreadyRunning`.
// `control` is the one the job's downloads follow (JobSettings::control); without one the App
// makes its own. The remembered speed limit is set on it.
App create_app(Hooks hooks, std::shared_ptr<update::DownloadControl> control = nullptr);

}  // namespace shell
