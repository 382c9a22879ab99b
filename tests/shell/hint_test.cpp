// The hint in front of a failure's chain: which causes say what, and how the hint and the chain
// read together on the screen and in the log.
#include "shell/hint.h"

#include <gtest/gtest.h>

#include <vector>

using shell::Hint;
using shell::hint_for;

namespace {

const Hint kPageHint{"a web page answered instead of the update server (a Wi-Fi that asks to sign in?)",
                     "Вместо сервера ответила веб-страница: сеть просит войти?"};
const Hint kClockHint{"check this computer's date and time", "Проверьте дату и время на компьютере"};
const Hint kNameHint{"the server's name was not found: is the internet connected?",
                     "Имя сервера не найдено: есть ли интернет?"};
const Hint kProxyHint{"the proxy asks for a password", "Прокси-сервер просит пароль"};
const Hint kUnreachableHint{"the update servers cannot be reached", "Серверы обновлений недоступны"};

}  // namespace

TEST(Hint, EachCauseAndEachServersCausesGiveTheirHint) {
  using enum Cause;
  struct {
    std::vector<Cause> causes;  // one failure's, or each server's when every server failed
    std::optional<Hint> hint;
  } cases[] = {
      {{}, std::nullopt},
      {{kUnknown}, std::nullopt},
      {{kWebPage}, kPageHint},
      {{kClock}, kClockHint},
      {{kNoName}, kNameHint},
      {{kProxyPassword}, kProxyHint},
      {{kUnreachable}, kUnreachableHint},
      // Every server.
      {{kUnreachable, kUnreachable}, kUnreachableHint},
      {{kNoName, kNoName}, kNameHint},
      {{kNoName, kUnreachable}, kUnreachableHint},  // some names resolve, and still no server answers
      {{kUnreachable, kNoName}, kUnreachableHint},
      // One server failing otherwise (a file it lacks) says nothing of this computer's network.
      {{kUnreachable, kUnknown}, std::nullopt},
      {{kUnknown, kNoName}, std::nullopt},
      {{kWebPage, kUnknown}, std::nullopt},
      // What a player can mend here is told before a server that cannot be reached.
      {{kUnreachable, kWebPage}, kPageHint},
      {{kClock, kUnreachable}, kClockHint},
      {{kNoName, kProxyPassword}, kProxyHint},
      {{kClock, kWebPage}, kPageHint},
  };
  for (const auto& c : cases) {
    std::string name;
    for (Cause cause : c.causes) name += std::to_string(static_cast<int>(cause)) + " ";
    EXPECT_EQ(hint_for(c.causes), c.hint) << name;
  }
}

TEST(Hint, TheHintStandsInFrontOfTheChainWhichStaysAsItIs) {
  struct {
    Error error;
    std::string screen, log;
  } cases[] = {
      {Error("Couldn't connect to server").caused(Cause::kUnreachable).context("manifest.json"),
       "Серверы обновлений недоступны\nmanifest.json: Couldn't connect to server",
       "the update servers cannot be reached. manifest.json: Couldn't connect to server"},
      {Error("Could not resolve host: a.invalid").caused(Cause::kNoName).context("manifest.json"),
       "Имя сервера не найдено: есть ли интернет?\nmanifest.json: Could not resolve host: a.invalid",
       "the server's name was not found: is the internet connected? manifest.json: Could not resolve host: "
       "a.invalid"},
      {Error("The requested URL returned error: 404").context("manifest.json"),
       "manifest.json: The requested URL returned error: 404",
       "manifest.json: The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::screen_text(c.error), c.screen);
    EXPECT_EQ(shell::log_text(c.error), c.log);
  }
}
