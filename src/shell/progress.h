// The messages that a preparation job sends to the screen over its channel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "shell/channel.h"

namespace shell {

// The shapes that a job's message and the screen's stage share, declared once: a message of one
// of these becomes the stage of the same shape, as it is.

// A step is under way; `fraction` is kept as sent and clamped only when drawn.
struct Working {
  std::string text;
  float fraction = 0;
  std::string detail{};      // a smaller line under the bar, while a file downloads; else empty
  bool downloading = false;  // files download: the player may pause them or limit their speed
  bool operator==(const Working&) const = default;
};
// Everything is in place; the game can be started. `note` says why the launcher has not replaced
// itself with the newer one it was given, when its folder cannot be written.
struct Ready {
  std::optional<std::string> note{};
  bool operator==(const Ready&) const = default;
};
// The job, the saving of the chosen folder or the game start ended with this error text.
struct Failed {
  std::string text;
  bool operator==(const Failed&) const = default;
};

struct Progress {
  using Status = Working;
  using Ready = shell::Ready;
  // The launcher's executable was replaced: start it and end this process.
  struct Relaunch {
    std::filesystem::path path;
  };
  using Failed = shell::Failed;

  std::variant<Status, Ready, Relaunch, Failed> value;
};

using ProgressSender = Sender<Progress>;
using ProgressReceiver = Receiver<Progress>;

// Status messages that may wait unread before a new one replaces the newest: the screen draws
// only the last it drains, and a job of many thousand files must not pile them up meanwhile.
inline constexpr size_t kStatusBacklog = 256;

// Sends a Status message. A send that fails (the screen has dropped this job's channel for a
// newer one) is ignored: the job runs to its end all the same.
inline void send_status(ProgressSender& sender, std::string text, float fraction, std::string detail = {},
                        bool downloading = false) {
  sender.send_replacing(
      Progress{Progress::Status{std::move(text), fraction, std::move(detail), downloading}}, kStatusBacklog,
      [](const Progress& waiting) { return std::holds_alternative<Progress::Status>(waiting.value); });
}

}  // namespace shell
