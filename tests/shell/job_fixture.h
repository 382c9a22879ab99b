// What the job tests share: the job's messages as a test compares them, and the fixtures that run
// a job against a real server on 127.0.0.1 with a San Andreas folder and a launcher home in a
// temporary HOME.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "home_files.h"
#include "shell/job.h"
#include "support.h"

// A release's files, by name, with their content.
using Files = std::map<std::string, std::string>;

// The game directory's files as a release lists them: by name, with their content's digest.
inline std::map<std::string, std::string> digests(const Files& files) {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : files) out[name] = sha256_hex(content);
  return out;
}

// The path of the object that holds `content` on the fixtures' server.
inline std::string object_of(const std::string& content) {
  return TestServer::object_of("/game/macos", content);
}

// A message of the job, as compared by the tests.
struct Seen {
  std::string kind, text;
  float fraction = 0;
  std::string detail{};      // the line under the bar; not compared
  bool downloading = false;  // the screen offers the pause and the speed limit; not compared
  bool operator==(const Seen& o) const { return kind == o.kind && text == o.text && fraction == o.fraction; }
};

std::ostream& operator<<(std::ostream& o, const Seen& s);

Seen seen(const shell::Progress& p);
// Every message waiting in `rx`.
std::vector<Seen> drain(shell::ProgressReceiver& rx);
// The first message of each step: a download's further messages repeat its text.
std::vector<Seen> steps(const std::vector<Seen>& messages);
// "1,5 из 3,0 МБ · 0,9 МБ/с" as three numbers.
std::optional<std::array<double, 3>> megabytes(const std::string& detail);

inline const Seen kPreparing{"Status", "Подготавливаю файлы игры…", 0};
inline const Seen kChecking{"Status", "Проверяю обновления…", 0};
inline const Seen kReady{"Ready", "", 0};
// The Ready screen of a start that could not bring the release offered and lets the player play
// the one installed, with why.
inline Seen not_updated(const std::string& why) { return {"Ready", "Не удалось обновить: " + why, 0}; }
inline const std::string kLauncher(kLauncherFile);
// The requests of a job that stopped once it had the manifest.
inline const std::vector<std::string> kManifestOnly{"/game/macos/manifest.json", "/game/macos/manifest.sig"};

// A launcher home below a HOME of its own, a San Andreas folder and a test server with the key
// that signs for it; each fixture below starts the server once its handlers are in place.
class JobFixture : public ::testing::Test {
 protected:
  JobFixture() {
    make_sa(sa);
    settings.keys = {signer.key()};
  }

  fs::path home() { return tmp / "home/Library/Application Support/VelmorDrovask"; }
  fs::path game() { return home() / kGameDir; }
  fs::path data() { return home() / kDataDir; }

  TempDir tmp;
  ScopedEnv env{"HOME", (tmp / "home").string()};
  fs::path sa = tmp / "sa";
  Signer signer;
  TestServer http;
  shell::JobSettings settings;
};

// A job whose downloads are served by the fixture itself, which notes the message the job had
// sent last at each request.
class JobTest : public JobFixture {
 protected:
  JobTest() {
    // Downloads are served here so that the test can see, at each request, which message
    // the job had sent last.
    http.raw().Get(R"(/game/macos/files/(.*)\.zst)",
                   [this](const httplib::Request& req, httplib::Response& res) {
                     std::lock_guard lock(mutex);
                     auto before = drain(*rx);
                     messages.insert(messages.end(), before.begin(), before.end());
                     last_before_download[req.matches[1]] = messages.empty() ? Seen{} : messages.back();
                     downloads.push_back(req.matches[1]);
                     auto it = packed.find(req.matches[1]);
                     if (it == packed.end()) res.status = 404;
                     else res.set_content(it->second, "application/octet-stream");
                   });
    http.start();
    settings.download_url = http.url("/game");
  }

  void publish(const std::map<std::string, std::string>& files) {
    std::lock_guard lock(mutex);
    std::string manifest = manifest_json(files);
    http.put("/game/macos/manifest.json", manifest);
    http.put("/game/macos/manifest.sig", signer.sign(manifest));
    packed.clear();
    for (const auto& [name, content] : files) packed[name] = zstd(content);
  }

  // Runs one job on this thread, as the worker would, and returns every message it sent.
  std::vector<Seen> run() {
    auto [tx, new_rx] = shell::make_channel<shell::Progress>();
    {
      std::lock_guard lock(mutex);
      rx = std::make_unique<shell::ProgressReceiver>(std::move(new_rx));
      messages.clear();
      downloads.clear();
    }
    shell::run_job(settings, sa, std::move(tx));
    std::lock_guard lock(mutex);
    auto rest = drain(*rx);
    messages.insert(messages.end(), rest.begin(), rest.end());
    return messages;
  }

  // Runs one job in a child process as an ordinary user and returns its messages, one
  // "kind:text" line each. The downloads it asks for are seen here as with `run`.
  std::string run_as_ordinary_user() {
    {
      std::lock_guard lock(mutex);
      downloads.clear();
    }
    return as_ordinary_user([&] {
      auto [tx, child_rx] = shell::make_channel<shell::Progress>();
      shell::run_job(settings, sa, std::move(tx));
      std::string lines;
      for (const auto& m : drain(child_rx)) lines += m.kind + ":" + m.text + "\n";
      return lines;
    });
  }

  std::mutex mutex;
  std::unique_ptr<shell::ProgressReceiver> rx;
  std::vector<Seen> messages;
  std::vector<std::string> downloads;
  std::map<std::string, Seen> last_before_download;
  std::map<std::string, std::string> packed;
};

// A job over the test server's own handler, which can misbehave on request.
class DownloadJobTest : public JobFixture {
 protected:
  DownloadJobTest() {
    http.start();
    settings.download_url = http.url("/game");
    settings.timing = kQuick;
  }

  std::vector<Seen> run() {
    auto [tx, rx] = shell::make_channel<shell::Progress>();
    shell::run_job(settings, sa, std::move(tx));
    return drain(rx);
  }
};
