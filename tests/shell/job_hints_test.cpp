// What a player reads when a start fails for something they can mend: a short hint in front of
// the error's chain, in Russian under "Играть" (a whole release installed) or on the error
// screen (nothing installed), and in English in the log's last line. Every fault is a real one
// on 127.0.0.1: a page where the manifest or a file should be, a name that resolves nowhere,
// nobody listening, a certificate out of its dates, an answer 407.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "job_fixture.h"
#include "log.h"

namespace {

const Files kFirst{{"drovask-client", "client 1"}, {"models/a.dff", "a 1"}};
const Files kSecond{{"drovask-client", "client 2"}, {"models/a.dff", "a 1"}, {"models/c.dff", "c 2"}};

// What a Wi-Fi that asks the player to sign in answers, whatever was asked.
const std::string kSignInPage =
    "<!DOCTYPE html>\n<html><head><title>Wi-Fi</title></head><body><form action=\"/login\">Войдите, "
    "чтобы пользоваться сетью: <input name=\"room\"><button>Войти</button></form></body></html>\n";

class HintJobTest : public JobFixture {
 protected:
  HintJobTest() { settings.timing = kQuick; }

  std::vector<Seen> run() {
    auto [tx, rx] = shell::make_channel<shell::Progress>();
    shell::run_job(settings, sa, std::move(tx));
    return drain(rx);
  }

  // The log's last line of one job, without its timestamp.
  std::string logged_run(std::vector<Seen>& seen) {
    EXPECT_EQ(open_log(*log_dir(), std::vector<std::string>{"a test run"}), LogOpened::Fresh);
    seen = run();
    close_log();
    std::string log = slurp(*log_dir() / "launcher.log");
    log.pop_back();
    std::string line = log.substr(log.rfind('\n') + 1);
    return line.substr(line.find(' ') + 1);
  }
};

}  // namespace

TEST_F(HintJobTest, WhatAPlayerCanMendIsSaidInFrontOfTheError) {
  http.start();
  // A network that answers every request with its sign-in page; and a server whose error pages
  // are web pages too, which are no sign-in.
  TestServer portal;
  portal.raw().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/lost/")) res.status = 404;
    res.set_content(kSignInPage, "text/html; charset=utf-8");
  });
  portal.start();
  std::string gone;  // a port nobody listens on
  {
    TestServer stopped;
    stopped.start();
    gone = stopped.url("/game");
  }
  // Under .invalid, and with a first label longer than DNS allows: the lookup fails on this
  // machine, no query goes out.
  std::string host = std::string(64, 'n') + ".invalid";
  std::string nowhere = "https://" + host + "/game";
  auto [old_crt, old_key] = dated_certificate(tmp.path(), "expired", "IP:127.0.0.1", -2 * 86400, -86400);
  TestServer expired(old_crt, old_key);
  expired.start();
  auto [early_crt, early_key] = dated_certificate(tmp.path(), "early", "IP:127.0.0.1", 86400, 2 * 86400);
  TestServer early(early_crt, early_key);
  early.start();
  std::string one_object = TestServer::object_of("/game/macos", kSecond.at("models/c.dff"));

  const std::string kPage = "Вместо сервера ответила веб-страница: сеть просит войти?\n";
  const std::string kPageLog =
      "a web page answered instead of the update server (a Wi-Fi that asks to sign in?). ";
  const std::string kUnreachable = "Серверы обновлений недоступны\n";
  const std::string kUnreachableLog = "the update servers cannot be reached. ";
  const std::string kClock = "Проверьте дату и время на компьютере\n";
  const std::string kClockLog = "check this computer's date and time. ";
  struct {
    const char* name;
    std::function<void()> fault;  // once the second release is published
    std::string hint, hint_log;   // the hint on the screen and in the log; none: empty
    std::string chain;            // how the error's chain begins, behind the hint
  } cases[] = {
      {"a Wi-Fi that asks to sign in", [&] { settings.download_url = portal.url("/game"); }, kPage, kPageLog,
       "manifest.sig: longer than 64 bytes"},
      {"the manifest a page that no Content-Type calls one",
       [&] { http.put("/game/macos/manifest.json", kSignInPage); }, kPage, kPageLog,
       "the manifest's signature does not match"},
      {"a file a page", [&] { http.put(one_object, kSignInPage); }, kPage, kPageLog,
       "models/c.dff: Unknown frame descriptor"},
      {"a name that resolves nowhere", [&] { settings.download_url = nowhere; },
       "Имя сервера не найдено: есть ли интернет?\n",
       "the server's name was not found: is the internet connected? ",
       "manifest.json: Could not resolve host: " + host},
      {"nobody listening", [&] { settings.download_url = gone; }, kUnreachable, kUnreachableLog,
       "manifest.json: Failed to connect to 127.0.0.1 port "},
      {"no server listening, one name resolving nowhere",
       [&] { settings.download_url = gone + " " + nowhere; }, kUnreachable, kUnreachableLog,
       "every update server failed: " + gone + "/macos: manifest.json: Failed"},
      {"an expired certificate",
       [&] {
         settings.download_url = expired.url("/game");
         settings.extra_roots = slurp(old_crt);
       },
       kClock, kClockLog, "manifest.json: SSL certificate problem: certificate has expired"},
      {"a certificate not valid yet",
       [&] {
         settings.download_url = early.url("/game");
         settings.extra_roots = slurp(early_crt);
       },
       kClock, kClockLog, "manifest.json: SSL certificate problem: certificate is not yet valid"},
      // No proxy is set up by the launcher yet: the server itself answers as a proxy would.
      {"an answer 407", [&] { http.answer("/game/macos/manifest.json", {{.status = 407}}); },
       "Прокси-сервер просит пароль\n", "the proxy asks for a password. ",
       "manifest.json: The requested URL returned error: 407"},
      // Nothing a player can mend: the chain alone.
      {"a server's own error page", [&] { settings.download_url = portal.url("/lost"); }, "", "",
       "manifest.json: The requested URL returned error: 404"},
      {"one server refusing, the other without the release",
       [&] {
         settings.download_url = gone + " " + http.url("/game");
         http.answer("/game/macos/manifest.json", {{.status = 404}});
       },
       "", "", "every update server failed: " + gone + "/macos: manifest.json: Failed"},
  };
  for (const auto& c : cases) {
    for (bool installed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (installed ? ", a release installed" : ", nothing installed"));
      fs::remove_all(tmp / "home");
      settings.download_url = http.url("/game");
      settings.extra_roots.clear();
      http.answer("/game/macos/manifest.json", {{}});
      if (installed) {
        http.publish_objects("/game/macos", kFirst, signer, 1);
        ASSERT_EQ(run().back(), kReady);
      }
      http.publish_objects("/game/macos", kSecond, signer, 2);
      c.fault();
      std::vector<Seen> seen;
      std::string last = logged_run(seen);
      ASSERT_FALSE(seen.empty());
      std::string shown = seen.back().text;
      if (installed) {
        EXPECT_EQ(seen.back().kind, "Ready");
        EXPECT_TRUE(shown.starts_with("Не удалось обновить: " + c.hint + c.chain)) << shown;
        EXPECT_TRUE(last.starts_with(
            "the job ended: Ready with the installed release, serial 1: " + c.hint_log + c.chain))
            << last;
      } else {
        EXPECT_EQ(seen.back().kind, "Failed");
        EXPECT_TRUE(shown.starts_with(c.hint + c.chain)) << shown;
        EXPECT_TRUE(last.starts_with("the job failed: " + c.hint_log + c.chain)) << last;
      }
    }
  }
}
