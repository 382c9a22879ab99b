#include "shell/app.h"

#include <system_error>
#include <thread>
#include <type_traits>

#include "data/sa.h"
#include "log.h"
#include "shell/home_lock.h"
#include "shell/settings.h"

namespace shell {

using data::check_sa;

App create_app(Hooks hooks, std::shared_ptr<update::DownloadControl> control) {
  App app{.receiver = std::nullopt,
          .sa = std::nullopt,
          .stage = {},
          .hooks = std::move(hooks),
          .lock = lock_home(),
          .control = control ? std::move(control) : std::make_shared<update::DownloadControl>()};
  if (app.lock.state == HomeLock::State::Busy) app.stage.value = Stage::Failed{kAlreadyRunning};
  else app.open();
  return app;
}

void App::open() {
  Settings settings = read_settings();
  sa = settings.sa;
  control->limit = settings.download_limit.value_or(0);
  stage.value = Stage::NeedFolder{};
  if (sa && check_sa(*sa)) start();
}

bool App::claim_home() {
  if (lock.state != HomeLock::State::Busy) return true;
  lock = lock_home();
  return lock.state != HomeLock::State::Busy;
}

void App::retry() {
  if (!claim_home()) return;
  if (sa) start();
  else open();
}

void App::choose_other() {
  if (claim_home()) choose();
}

void App::start() {
  if (!sa) return;
  auto [sender, new_receiver] = make_channel<Progress>();
  try {
    std::thread(hooks.body, *sa, std::move(sender)).detach();
  } catch (const std::system_error& e) {
    // The system may be short of threads for a moment: the window stays, and "Ещё раз" tries
    // again.
    Error error = Error(e.code().message()).context("failed to spawn thread");
    log_failure("the job did not start", error);
    stage.value = Stage::Failed{error.text()};
    return;
  }
  receiver = std::move(new_receiver);
  stage.value = Stage::Working{"Начинаю…", 0};
}

void App::choose() {
  auto folder = hooks.pick_folder();
  if (!folder) return;
  if (auto checked = check_sa(*folder); !checked) {
    stage.value = Stage::NeedFolder{checked.error().outer()};
    return;
  }
  sa = *folder;
  // The rest of the settings stay as the player left them.
  Settings settings = read_settings();
  settings.sa = sa;
  if (auto saved = save_settings(settings); !saved) {
    log_failure("the folder was not saved", saved.error());
    stage.value = Stage::Failed{saved.error().text()};
    return;
  }
  start();
}

void App::drain() {
  if (!receiver) return;
  for (;;) {
    auto got = receiver->try_receive();
    if (got.state != ProgressReceiver::State::Message) return;
    auto& message = got.message->value;
    if (auto* r = std::get_if<Progress::Relaunch>(&message)) {
      // The new launcher takes the home's lock as it starts; this one ends right after.
      lock = HomeLock{};
      // In the launcher this does not return; nothing behind the message is read either way.
      hooks.relaunch(r->path);
      return;
    }
    // Any other message is the stage of its shape.
    std::visit(
        [&](auto&& shape) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(shape)>, Progress::Relaunch>)
            stage.value = std::move(shape);
        },
        message);
    // A pause ends with the downloads it held: what comes after them is never held.
    auto* working = std::get_if<Stage::Working>(&stage.value);
    if (!working || !working->downloading) control->paused = false;
  }
}

void App::pause(bool paused) { control->paused = paused; }

void App::limit(std::uint64_t bytes_a_second) {
  control->limit = bytes_a_second;
  Settings settings = read_settings();
  settings.download_limit = bytes_a_second;
  // The limit holds for this run all the same; only a later run would not know it.
  if (auto saved = save_settings(settings); !saved)
    log_failure("the speed limit was not saved", saved.error());
}

void App::play() {
  if (auto played = hooks.play(); played) {
    hooks.close_window();
  } else {
    stage.value = Stage::Failed{played.error().text()};
  }
}

}  // namespace shell
