/*
 * Picks at most one hint from an error's causes and puts it before the chain. The order of the
 * tests in hint_for is the ranking: one kWebPage outweighs several kUnreachable. Both text
 * functions ask hint_for, so screen and log agree.
 */
#include "shell/hint.h"

#include <algorithm>

namespace shell {

namespace {

constexpr Hint kWebPage{"a web page answered instead of the update server (a Wi-Fi that asks to sign in?)",
                        "Вместо сервера ответила веб-страница: сеть просит войти?"};
constexpr Hint kClock{"check this computer's date and time", "Проверьте дату и время на компьютере"};
constexpr Hint kNoName{"the server's name was not found: is the internet connected?",
                       "Имя сервера не найдено: есть ли интернет?"};
constexpr Hint kProxyPassword{"the proxy asks for a password", "Прокси-сервер просит пароль"};
constexpr Hint kUnreachable{"the update servers cannot be reached", "Серверы обновлений недоступны"};

}  // namespace

std::optional<Hint> hint_for(std::span<const Cause> causes) {
  auto any = [&](Cause c) { return std::find(causes.begin(), causes.end(), c) != causes.end(); };
  // Empty causes must leave here: they would fail each test below and come out as kNoName.
  if (causes.empty() || any(Cause::kUnknown)) return std::nullopt;
  if (any(Cause::kWebPage)) return kWebPage;
  if (any(Cause::kProxyPassword)) return kProxyPassword;
  if (any(Cause::kClock)) return kClock;
  // One kUnreachable rules out kNoName; a cause with no test of its own above would also land
  // here.
  if (!any(Cause::kUnreachable)) return kNoName;
  return kUnreachable;
}

std::string screen_text(const Error& error) {
  auto hint = hint_for(error.causes());
  if (!hint) return error.text();
  return std::string(hint->screen) + "\n" + error.text();
}

// The log hints carry no closing period, because it is added here.
std::string log_text(const Error& error) {
  auto hint = hint_for(error.causes());
  if (!hint) return error.text();
  // A hint that asks a question ends with it; one that says something ends its sentence.
  return std::string(hint->log) + (hint->log.ends_with('?') ? " " : ". ") + error.text();
}

}  // namespace shell
