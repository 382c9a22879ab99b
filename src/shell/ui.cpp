// The per-frame step of `App`: the one operation of it that needs the toolkit, built with the
// screen so that the rest of `App` links without it.
#include "shell/app.h"
#include "shell/screen.h"

namespace shell {

void App::ui() {
  drain();
  // The whole frame is drawn from the stage as it stood; a button's effect shows from the next.
  DownloadChoice downloads{.paused = control->paused, .limit = control->limit};
  switch (draw_screen(stage, &downloads)) {
    case Pressed::Nothing:
      break;
    case Pressed::ChooseFolder:
      choose();
      break;
    case Pressed::Play:
      play();
      break;
    case Pressed::Retry:
      retry();
      break;
    case Pressed::OtherFolder:
      choose_other();
      break;
    case Pressed::Pause:
      pause(true);
      break;
    case Pressed::Resume:
      pause(false);
      break;
    case Pressed::Limit:
      limit(downloads.limit);
      break;
  }
}

}  // namespace shell
