// What a player can mend of a failed start, in plain words put in front of the error's chain: in
// Russian on the screen, in English in the log. The chain itself stays as it is, for support.
// Pure functions, called on the job's thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace shell {

struct Hint {
  std::string_view log;     // in English
  std::string_view screen;  // in Russian
  bool operator==(const Hint&) const = default;
};

// The hint for a failure of `causes` (Error::causes): its one cause, or one for each update
// server when every server failed. None when nothing is known of it, or of one server's failure
// among them (a server that lacks a file says nothing of this computer's network). Else, by what
// explains the most: a web page where the launcher expected its files (a Wi-Fi that asks to sign
// in), a proxy's password, this computer's clock; then every name that resolved nowhere (no
// internet); then every server that refused or did not answer, some of their names unresolved
// or none.
std::optional<Hint> hint_for(std::span<const Cause> causes);

// The screen's text of `error`: its hint, on a line of its own, over the chain; the chain alone
// when it has none.
std::string screen_text(const Error& error);

// The log's text of `error`, on one line: its hint, then the chain.
std::string log_text(const Error& error);

}  // namespace shell
