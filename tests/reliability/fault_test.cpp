// Real faults, one at a time: what the user is told and what is left on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "app_support.h"
#include "data/mirror.h"
#include "home_files.h"
#include "shell/app.h"
#include "shell/job.h"
#include "shell/self_update.h"
#include "shell/settings.h"
#include "support.h"
#include "temporary.h"
#include "update/installed_serial.h"
#include "update/server.h"
#include "update/verified.h"

using data::make;
using shell::App;
using shell::JobSettings;
using shell::make_channel;
using shell::Progress;
using shell::ProgressReceiver;
using shell::read_settings;
using shell::replace_executable;
using shell::run_job;
using shell::Stage;
using update::Entry;
using update::Manifest;
using update::PublicKey;
using update::read_serial;
using update::Server;
using update::VerifiedFiles;

namespace {

// Every file and folder below `root` with its size and content digest, for before/after checks.
std::map<std::string, std::string> tree(const fs::path& root, const fs::path& except = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!except.empty() && it->path() == except) {
      it.disable_recursion_pending();
      continue;
    }
    std::string kind = it->is_symlink() ? "link" : it->is_directory() ? "dir" : sha256_hex(slurp(it->path()));
    out[fs::relative(it->path(), root).string()] = kind;
  }
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  Manifest serve(TestServer& server, const std::string& name, const std::string& content,
                 const std::string& body) {
    server.put("/files/" + name + ".zst", body);
    Manifest m;
    m.files[name] = Entry{content.size(), sha256_hex(content), body.size()};
    return m;
  }
  TempDir tmp;
};

}  // namespace

TEST_F(FaultTest, ServerFaults) {
  TestServer http;
  std::string content;
  for (int i = 0; i < 4000; ++i) content += sha256_hex(std::to_string(i));
  std::string body = zstd(content);
  // Bodies that break off: a declared length never reached, and a chunked body cut short.
  // Neither honours a Range (the library would answer one by itself): each try is cut again.
  http.raw().Get("/files/short.zst", [&](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(body.data(), body.size() / 2);
                               return true;
                             });
  });
  http.raw().Get("/files/cut.zst", [&](const httplib::Request& req, httplib::Response& res) {
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write(body.data(), body.size() / 2);
      return true;
    });
  });
  http.raw().Get("/files/error.zst",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  http.start();

  struct {
    const char* name;
    std::string served;  // the body put at files/<name>.zst, when the handler above does not serve it
    std::string error;   // what the user reads, after the last try, in part
  } cases[] = {
      {"error", "", "files/error.zst: The requested URL returned error: 500"},
      {"short", "", "transfer closed with"},
      {"cut", "", "transfer closed with outstanding read data remaining"},
      {"damaged", body.substr(0, 20) + std::string(100, '\x55') + body.substr(120), "damaged: "},
      {"other", zstd("other content"), "other: the file came damaged"},
  };
  for (const auto& c : cases) {
    TempDir kept;
    Manifest m = serve(http, c.name, content, c.served);
    if (c.served.empty()) m.files[c.name] = Entry{content.size(), sha256_hex(content), 0};
    spit(tmp / c.name, "installed before");
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, c.name, tmp.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_EQ(slurp(tmp / c.name), "installed before") << c.name;
    EXPECT_EQ(temporaries(tmp.path()), std::vector<std::string>{}) << c.name;
  }

  // Nobody listens: the port of a server that has gone.
  std::string gone;
  {
    TestServer closed;
    closed.start();
    gone = closed.url();
  }
  auto refused = Server(gone, {}, {}, kQuick).manifest(PublicKey{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "manifest.json");
  EXPECT_NE(refused.error().text().find("Couldn't connect to server"), std::string::npos)
      << refused.error().text();
}

TEST_F(FaultTest, HttpsCertificatesThatMustBeRefused) {
  struct {
    const char* name;
    std::string san;
    long from, to;
    bool trusted;  // the test adds the certificate as a root
    std::string error;
  } cases[] = {
      {"another host", "DNS:updates.example.org", 0, 86400, true,
       "SSL: no alternative certificate subject name matches"},
      {"self-signed", "IP:127.0.0.1", 0, 86400, false, "SSL certificate problem: self-signed certificate"},
      {"expired", "IP:127.0.0.1", -2 * 86400, -86400, true,
       "SSL certificate problem: certificate has expired"},
  };
  for (const auto& c : cases) {
    auto [crt, key] = dated_certificate(tmp.path(), c.name, c.san, c.from, c.to);
    TestServer https(crt, key);
    https.put("/manifest.json", "{}");
    https.start();
    auto r = Server(https.url(), c.trusted ? slurp(crt) : "").get("manifest.json");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().outer(), "manifest.json") << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
  // The same kind of certificate, valid and trusted, is taken: the refusals above are the faults.
  auto [crt, key] = dated_certificate(tmp.path(), "good", "IP:127.0.0.1", 0, 86400);
  TestServer https(crt, key);
  https.put("/manifest.json", "{}");
  https.start();
  EXPECT_EQ(Server(https.url(), slurp(crt)).get("manifest.json").value(), "{}");
}

TEST_F(FaultTest, FullFileSystem) {
  SmallFs small(tmp / "game", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "a small tmpfs can only be mounted as root";
  TestServer http;
  http.start();
  std::string content(1 << 20, 'f');
  spit(tmp / "game/big.bin", "installed before");
  Manifest m = serve(http, "big.bin", content, zstd(content));
  auto r = Server(http.url()).fetch(m, "big.bin", tmp / "game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "big.bin: " + std::generic_category().message(ENOSPC));
  EXPECT_EQ(slurp(tmp / "game/big.bin"), "installed before");
  // The part file goes, and the room with it.
  EXPECT_EQ(temporaries(tmp / "game"), std::vector<std::string>{});
}

TEST_F(FaultTest, ReadOnlyGameDirectoryAndLauncherHome) {
  SmallFs game(tmp / "game", "size=1m");
  SmallFs launcher_home(tmp / "home/Library/Application Support/VelmorDrovask", "size=1m");
  if (!game.mounted() || !launcher_home.mounted())
    GTEST_SKIP() << "a read-only tmpfs can only be mounted as root";
  spit(tmp / "game/kept.bin", "installed before");
  spit(tmp / "home/Library/Application Support/VelmorDrovask/settings.json", "{\n  \"sa\": \"/old\"\n}");
  game.remount("size=1m");
  launcher_home.remount("size=1m");
  std::string erofs = std::generic_category().message(EROFS);

  TestServer http;
  http.start();
  Manifest m = serve(http, "kept.bin", "new", zstd("new"));
  auto r = Server(http.url()).fetch(m, "kept.bin", tmp / "game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (tmp / "game").string() + ": " + erofs);
  EXPECT_EQ(slurp(tmp / "game/kept.bin"), "installed before");

  ScopedEnv env("HOME", (tmp / "home").string());
  Calls calls;
  App app;
  app.hooks = recording_hooks(calls);
  make_sa(tmp / "sa");
  calls.folder = tmp / "sa";
  app.choose();
  fs::path settings = tmp / "home/Library/Application Support/VelmorDrovask/settings.json";
  EXPECT_EQ(app.stage, (Stage{Stage::Failed{settings.string() + ": " + erofs}}));
  EXPECT_EQ(calls.jobs, 0);
  EXPECT_EQ(read_settings().sa, fs::path("/old"));
}

TEST_F(FaultTest, KilledMidDownloadThenStartedAgain) {
  std::string content;
  for (int i = 0; i < (8 << 20) / 64; ++i) content += sha256_hex(std::to_string(i));
  std::string body = zstd(content, 1);
  Signer signer;
  std::string manifest = manifest_json({{"models/big.bin", content}});
  std::atomic<bool> slow = true;
  TestServer http;
  http.raw().Get("/game/macos/files/models/big.bin.zst",
                 [&](const httplib::Request&, httplib::Response& res) {
                   res.set_content_provider(body.size(), "application/octet-stream",
                                            [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                              size_t n = std::min<size_t>(length, 64 * 1024);
                                              if (slow)
                                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                              sink.write(body.data() + offset, n);
                                              return true;
                                            });
                 });
  http.start();
  http.put("/game/macos/manifest.json", manifest);
  http.put("/game/macos/manifest.sig", signer.sign(manifest));
  ScopedEnv env("HOME", (tmp / "home").string());
  make_sa(tmp / "sa");
  JobSettings settings{
      .download_url = http.url("/game"), .keys = {signer.key()}, .extra_roots = {}, .executable = {}};
  fs::path game = tmp / "home/Library/Application Support/VelmorDrovask/game";

  pid_t pid = fork_child([&] {
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // well inside the download
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended before the kill";
  EXPECT_FALSE(fs::exists(game / "models/big.bin"));
  // What the kill left: the part file, in the deepest folder of its path there is (no folder is
  // made before the release lands).
  auto left = temporaries(game);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with(".big.bin.")) << left[0];
  EXPECT_FALSE(fs::exists(game / "models"));

  slow = false;
  auto [tx, rx] = make_channel<Progress>();
  run_job(settings, tmp / "sa", std::move(tx));
  Progress::Ready* ready = nullptr;
  std::optional<Progress> last;
  for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) last = std::move(got.message);
  ASSERT_TRUE(last);
  ready = std::get_if<Progress::Ready>(&last->value);
  EXPECT_TRUE(ready);
  EXPECT_EQ(sha256_hex(slurp(game / "models/big.bin")), sha256_hex(content));
  EXPECT_EQ(temporaries(game), std::vector<std::string>{});
}

// Killed at random points while a newer release installs, the launcher never keeps the newer
// serial before every file of it is in place, nor loses the earlier one. A clean run then keeps
// the newer serial in both copies, and the older release is refused.
TEST_F(FaultTest, KilledWhileInstallingANewerReleaseKeepsTheSerialTrue) {
  SKIP_IF_CHILDREN_CANNOT_START_THREADS();
  Signer signer;
  TestServer http;
  http.start();
  ScopedEnv env("HOME", (tmp / "home").string());
  make_sa(tmp / "sa");
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  JobSettings settings{.download_url = http.url("/game"),
                       .keys = {signer.key()},
                       .extra_roots = {},
                       .executable = {},
                       .timing = kQuick};
  auto release = [](char number) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 4; ++i) files["f" + std::to_string(i)] = std::string(64 << 10, number);
    return files;
  };
  auto publish = [&](char number) { http.publish("/game/macos", release(number), signer, number - '0'); };
  auto run = [&] {
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
    std::string last;
    for (auto got = rx.try_receive(); got.message; got = rx.try_receive())
      if (auto* failed = std::get_if<Progress::Failed>(&got.message->value)) last = failed->text;
      else if (auto* ready = std::get_if<Progress::Ready>(&got.message->value))
        last = ready->note ? "Ready: " + *ready->note : "Ready";
    return last;
  };
  auto kept = [&] {
    return std::max(read_serial(launcher_home), VerifiedFiles::read(launcher_home / kVerifiedFile).serial());
  };
  auto installed = [&](char number) {
    for (const auto& [name, content] : release(number))
      if (!fs::is_regular_file(launcher_home / kGameDir / name) ||
          sha256_hex(slurp(launcher_home / kGameDir / name)) != sha256_hex(content))
        return false;
    return true;
  };

  publish('1');
  ASSERT_EQ(run(), "Ready");
  fs::path snapshot = tmp / "snapshot";
  std::string_view kept_names[] = {kGameDir, kSerialFile, kVerifiedFile, kInstalledRelease};
  fs::create_directory(snapshot);
  for (std::string_view name : kept_names)
    fs::copy(launcher_home / name, snapshot / name, fs::copy_options::recursive);
  auto back_to_the_first = [&] {
    for (std::string_view name : {kSwitchJournal, kNextRelease}) fs::remove(launcher_home / name);
    for (std::string_view name : kept_names) {
      fs::remove_all(launcher_home / name);
      fs::copy(snapshot / name, launcher_home / name, fs::copy_options::recursive);
    }
  };
  publish('2');
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run(), "Ready");
  auto whole = std::chrono::steady_clock::now() - started;

  std::random_device entropy;
  unsigned seed = entropy();
  std::mt19937 random(seed);
  for (int round = 0; round < 10; ++round) {
    back_to_the_first();
    auto at = std::chrono::duration_cast<std::chrono::microseconds>(whole) *
              std::uniform_real_distribution<double>(0, 1.2)(random);
    pid_t pid = fork();
    if (pid == 0) {
      (void)run();
      _exit(0);
    }
    std::this_thread::sleep_for(at);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto serial = kept();
    EXPECT_TRUE(serial == 1u || (serial == 2u && installed('2'))) << "seed " << seed << ", round " << round;

    EXPECT_EQ(run(), "Ready") << "seed " << seed << ", round " << round;
    EXPECT_TRUE(installed('2'));
    EXPECT_EQ(read_serial(launcher_home), 2u);
    EXPECT_EQ(VerifiedFiles::read(launcher_home / kVerifiedFile).serial(), 2u);
    publish('1');
    EXPECT_EQ(run(), "Ready: Не удалось обновить: the manifest is older than the installed release (1 < 2)");
    publish('2');
  }
}

TEST_F(FaultTest, HostileManifestWritesNothingOutsideTheGameDirectory) {
  Signer signer;
  ScopedEnv env("HOME", (tmp / "home").string());
  make_sa(tmp / "sa");
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  fs::path game = launcher_home / "game";
  tmp.write("outside/victim", "must stay");
  struct {
    std::string name;
    std::string error;  // empty: the release installs, and the player's thing is moved aside
    std::string aside{};
  } cases[] = {
      {"../escaped", "a bad path in the manifest: ../escaped"},
      {"models/../../escaped", "a bad path in the manifest: models/../../escaped"},
      {(tmp / "outside/victim").string(), "a bad path in the manifest: " + (tmp / "outside/victim").string()},
      {"..\\escaped", "a bad path in the manifest: ..\\escaped"},
      {"c:escaped", "a bad path in the manifest: c:escaped"},
      // A file stands where its folder goes, or a folder of files the launcher never installed
      // where it goes: moved aside within the game directory.
      {"plain/child", "", "plain (мой)"},
      {"folder", "", "folder (мой)/inside"},
  };
  for (const auto& c : cases) {
    fs::remove_all(launcher_home);
    fs::create_directories(game);
    spit(game / "plain", "a file, not a folder");
    tmp.write(game / "folder/inside", "a file in a folder");
    TestServer http;
    http.start();
    std::map<std::string, std::string> files{{c.name, "hostile"}};
    http.publish("/game/macos", files, signer);
    JobSettings settings{
        .download_url = http.url("/game"), .keys = {signer.key()}, .extra_roots = {}, .executable = {}};
    ASSERT_TRUE(make(tmp / "sa", launcher_home / "data"));  // the mirror is the job's own first step
    // A release that installs writes the launcher home's own files too.
    const fs::path& kept_apart = c.error.empty() ? launcher_home : game;
    auto before = tree(tmp.path(), kept_apart);
    auto game_before = tree(game);
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
    std::optional<Progress> last;
    for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) last = std::move(got.message);
    ASSERT_TRUE(last) << c.name;
    // The launcher's own copy of each server's manifest, named for the server.
    fs::remove_all(launcher_home / kManifestsDir);
    auto after = tree(tmp.path(), kept_apart);
    EXPECT_EQ(after, before) << c.name;
    auto game_after = tree(game);
    if (c.error.empty()) {
      EXPECT_TRUE(std::holds_alternative<Progress::Ready>(last->value)) << c.name;
      EXPECT_EQ(slurp(game / c.name), "hostile") << c.name;
      EXPECT_TRUE(fs::is_regular_file(game / c.aside)) << c.name;
      continue;
    }
    auto* failed = std::get_if<Progress::Failed>(&last->value);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_TRUE(failed->text.starts_with(c.error)) << c.name << ": " << failed->text;
    EXPECT_EQ(game_after, game_before) << c.name;
  }
}

// The last message a job sent.
std::optional<Progress> last_message(ProgressReceiver& rx) {
  std::optional<Progress> last;
  for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) last = std::move(got.message);
  return last;
}

TEST_F(FaultTest, TwoJobsAtOnceOnOneLauncherHomeKeepEveryOriginal) {
  fs::path sa = tmp / "sa";
  make_sa(sa);
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 100; ++f) {
      std::string content;
      for (int i = 0; i <= (d + f) % 7; ++i) content += "file " + std::to_string(d * 100 + f) + ";";
      tmp.write(fs::path("sa/models") / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".dff"),
                content);
    }
  const auto originals = tree(sa);
  Signer signer;
  TestServer http;
  http.publish("/game/macos", {}, signer);
  http.start();
  ScopedEnv env("HOME", (tmp / "home").string());
  fs::path data = tmp / "home/Library/Application Support/VelmorDrovask/data";
  JobSettings settings{
      .download_url = http.url("/game"), .keys = {signer.key()}, .extra_roots = {}, .executable = {}};
  // The data directory on another file system, where every file is copied, when there is one.
  OtherFileSystem other(tmp.path());
  const std::optional<fs::path>& shm = other.path();

  for (int round = 0; round < 6; ++round) {
    // Every round starts from an empty data directory, so both jobs mirror every file at once.
    fs::remove_all(data);
    bool copies = shm && round % 2 == 1;
    if (copies) {
      fs::remove_all(*shm / "data");
      fs::create_directories(*shm / "data");
      fs::create_directories(data.parent_path());
      fs::create_directory_symlink(*shm / "data", data);
    }
    auto [tx1, rx1] = make_channel<Progress>();
    auto [tx2, rx2] = make_channel<Progress>();
    std::thread first(run_job, settings, sa, std::move(tx1));
    std::thread second(run_job, settings, sa, std::move(tx2));
    first.join();
    second.join();
    for (auto* rx : {&rx1, &rx2}) {
      auto last = last_message(*rx);
      ASSERT_TRUE(last) << "round " << round;
      auto* failed = std::get_if<Progress::Failed>(&last->value);
      EXPECT_TRUE(std::holds_alternative<Progress::Ready>(last->value))
          << "round " << round << ": " << (failed ? failed->text : "");
    }
    ASSERT_EQ(tree(sa), originals) << "round " << round << (copies ? " (copies)" : " (links)");
    auto mirrored = tree(data / "models");
    for (const auto& [rel, digest] : originals) {
      if (rel.starts_with("models/")) {
        EXPECT_EQ(mirrored[rel.substr(7)], digest) << "round " << round << ": " << rel;
      }
    }
    EXPECT_EQ(mirrored.size() + 1, std::count_if(originals.begin(), originals.end(),
                                                 [](const auto& e) { return e.first.starts_with("models"); }))
        << "round " << round << ": no more than the originals";
  }
}

TEST_F(FaultTest, SelfUpdateCopyFailsForLackOfSpace) {
  SmallFs bin(tmp / "bin", "size=2m");
  if (!bin.mounted()) GTEST_SKIP() << "a small tmpfs can only be mounted as root";
  fs::path exe = tmp / "bin/VelmorDrovask";
  fs::copy_file("/bin/true", exe);
  std::string candidate = slurp("/bin/true") + std::string(3 << 20, 'p');  // larger than the room left
  fs::path source = tmp.write("game/VelmorDrovask", candidate);
  chmod(source.c_str(), 0755);
  auto r = replace_executable(source, exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot replace " + exe.string() + ": " + std::generic_category().message(ENOSPC));
  EXPECT_EQ(slurp(exe), slurp("/bin/true"));
  EXPECT_FALSE(fs::exists(tmp / "bin/VelmorDrovask.new"));
  EXPECT_FALSE(fs::exists(tmp / "bin/VelmorDrovask.old"));
  EXPECT_EQ(std::system(exe.c_str()), 0);  // still runs
}

namespace {

// The temporaries in the launcher home (with everything below it) and in the launcher's folder.
std::set<std::string> temporaries_of(const fs::path& launcher_home, const fs::path& bin) {
  std::set<std::string> out;
  for (const auto& rel : temporaries(launcher_home)) out.insert(rel);
  for (const auto& rel : temporaries(bin)) out.insert("bin/" + rel);
  return out;
}

// Where a kill landed, told by the temporaries it left that were not there before.
std::string landed_in(const std::set<std::string>& before, const std::set<std::string>& after) {
  std::vector<std::string> fresh;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(fresh));
  if (fresh.empty()) return "no temporary";
  const std::string& rel = fresh.front();
  if (rel.starts_with("bin/")) return "the launcher's copy in its folder";
  if (rel.starts_with(std::string(kDataDir) + "/")) return "a mirror copy";
  if (rel.starts_with(std::string(kGameDir) + "/models/.patched.img.")) return "a patched file's part file";
  if (rel.starts_with(std::string(kGameDir) + "/")) return "a downloaded file's part file";
  if (rel.starts_with("." + std::string(kVerifiedFile) + ".")) return "the record of verified files";
  if (rel.starts_with("." + std::string(kSerialFile) + ".")) return "the serial";
  if (rel.starts_with(std::string(kManifestsDir) + "/")) return "a server's kept manifest";
  if (rel.starts_with("." + std::string(kSwitchJournal) + ".")) return "the switch's journal";
  if (rel.starts_with("." + std::string(kNextRelease) + ".")) return "the next release's manifest";
  return "another temporary: " + rel;
}

}  // namespace

namespace {

// The job killed at random points again and again, across mirror copies, downloads, patches,
// record writes, the switch that puts a release in place (its removals, a file that becomes a
// folder, many files moved) and the launcher's replacing of itself, then run once to its end:
// it ends Ready with every file right, and not one temporary or staged file is left anywhere.
// With `lagging`, the preferred update server still serves the release before, two more serve
// the newer one and share its files, and the kills also fall while each server's manifest is
// kept.
void killed_at_random_then_one_clean_run(const TempDir& tmp, bool lagging) {
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  // The San Andreas folder on another file system where there is one, so that the mirror copies
  // every file; a few megabytes of them, so that copying takes time.
  OtherFileSystem other(tmp.path());
  fs::path sa = other.path() ? *other.path() / "sa" : tmp / "sa";
  if (!other.path())
    std::cout << "[   NOTE   ] /dev/shm is this file system: the mirror links, no copy is ever killed\n";
  make_sa(sa);
  spit(sa / "models/gta3.img", noise(6 << 20, 1));
  fs::create_directories(sa / "models/txd");
  for (unsigned i = 0; i < 200; ++i)
    spit(sa / "models/txd" / ("t" + std::to_string(i) + ".txd"), noise(16 << 10, i));

  // The earlier release, which the game directory is set back to now and then, and the one
  // served: a large file changed by a patch, a client and a launcher changed whole.
  // Besides, the second release drops a file and a folder, turns a file into a folder, and
  // changes many small files, so that the switch has much to do.
  std::map<std::string, std::string> first{
      {"models/patched.img", noise(8 << 20, 2)},
      {"bin/client", noise(2 << 20, 3)},
      {std::string(kLauncherFile), noise(1 << 20, 4)},
      {"text/readme.txt", "unchanged"},
      {"text/dropped.txt", "dropped"},
      {"old/folder/dropped.dat", "dropped with its folders"},
      {"extras", "a file that becomes a folder"},
  };
  for (int i = 0; i < 60; ++i) first["scripts/s" + std::to_string(i) + ".lua"] = "first " + std::to_string(i);
  auto second = first;
  second["models/patched.img"] = changed(first.at("models/patched.img"), 3 << 20, 4096, 5);
  second["bin/client"] = noise(2 << 20, 6);
  second[std::string(kLauncherFile)] = noise(1 << 20, 7);
  for (const char* name : {"text/dropped.txt", "old/folder/dropped.dat", "extras"}) second.erase(name);
  second["extras/readme.txt"] = "the folder's file";
  for (int i = 0; i < 60; ++i)
    second["scripts/s" + std::to_string(i) + ".lua"] = "second " + std::to_string(i);
  const std::string earlier_launcher = "the launcher the player started";

  Signer signer;
  TestServer http;
  http.start();
  http.publish("/game/macos", first, signer, 1);

  ScopedEnv env("HOME", (tmp / "home").string());
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  fs::path game = launcher_home / kGameDir, data = launcher_home / kDataDir, bin = tmp / "bin";
  fs::path exe = bin / kLauncherFile;
  fs::create_directories(bin);
  JobSettings settings{.download_url = http.url("/game"),
                       .keys = {signer.key()},
                       .extra_roots = {},
                       .executable = exe,
                       .timing = kQuick};
  // The first release installed as a launcher installs it: the state every run starts from,
  // or a run before it left.
  spit(exe, earlier_launcher);
  {
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, sa, std::move(tx));
    ASSERT_TRUE(last_message(rx));
  }
  ASSERT_EQ(files_below(game).size(), first.size());
  fs::path snapshot = tmp / "first-release";
  std::string_view release_state[] = {kGameDir, kSerialFile, kVerifiedFile, kInstalledRelease};
  fs::create_directories(snapshot);
  for (std::string_view name : release_state)
    fs::copy(launcher_home / name, snapshot / name, fs::copy_options::recursive);

  http.publish("/game/macos", second, signer, 2,
               {{"models/patched.img",
                 {{first.at("models/patched.img"),
                   patch_bytes(first.at("models/patched.img"), second.at("models/patched.img"))}}}});
  // Slow enough that downloads and patches take most of a run.
  http.answer("/game/macos/files/bin/client.zst", {{.rate = 8 << 20}});
  http.answer("/game/macos/files/" + std::string(kLauncherFile) + ".zst", {{.rate = 8 << 20}});
  http.answer("/game/macos/patches/models/patched.img/" + sha256_hex(first.at("models/patched.img")) + ".zst",
              {{.rate = 64 << 10}});

  // With `lagging`, three mirrors: one a release behind, two that share the newer release's files.
  TestServer behind, twin;
  behind.start();
  behind.publish("/game/macos", first, signer, 1);
  twin.start();
  twin.publish("/game/macos", second, signer, 2,
               {{"models/patched.img",
                 {{first.at("models/patched.img"),
                   patch_bytes(first.at("models/patched.img"), second.at("models/patched.img"))}}}});
  if (lagging)
    settings.download_url = behind.url("/game") + " " + http.url("/game") + " " + twin.url("/game");

  auto set_back_game = [&] {
    for (std::string_view name : {kSwitchJournal, kNextRelease}) fs::remove(launcher_home / name);
    for (std::string_view name : release_state) {
      fs::remove_all(launcher_home / name);
      fs::copy(snapshot / name, launcher_home / name, fs::copy_options::recursive);
    }
  };
  auto everything_anew = [&] {
    fs::remove_all(data);
    set_back_game();
    spit(exe, earlier_launcher);
  };

  // One whole run from the earliest state, timed: when the mirror ends and when the run does.
  everything_anew();
  Clock::duration mirrored{}, whole{};
  {
    auto [tx, rx] = make_channel<Progress>();
    auto start = Clock::now();
    std::thread job(run_job, settings, sa, std::move(tx));
    for (bool done = false; !done;) {
      for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) {
        auto* status = std::get_if<Progress::Status>(&got.message->value);
        if (status && status->text == "Проверяю обновления…" && mirrored == Clock::duration{})
          mirrored = Clock::now() - start;
        if (!status) {
          whole = Clock::now() - start;
          done = true;
          EXPECT_TRUE(std::holds_alternative<Progress::Relaunch>(got.message->value));
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    job.join();
  }

  // Most kills fall anywhere in a run; some within the mirror, right after the data directory
  // was emptied; some as soon as the record of verified files or the launcher's copy appears,
  // moments too short to be met by chance.
  enum class Aim { Anywhere, Mirror, Record, Launcher, KeptManifest, Switch };
  std::vector<Aim> aims{Aim::Anywhere, Aim::Anywhere, Aim::Anywhere, Aim::Mirror,
                        Aim::Record,   Aim::Launcher, Aim::Switch};
  if (lagging) aims.push_back(Aim::KeptManifest);
  constexpr int kRuns = 72;
  std::random_device seed_source;
  unsigned seed = seed_source();
  std::mt19937 random(seed);
  auto often = [&] { return std::bernoulli_distribution(2.0 / 3)(random); };
  // Whether a name starting with `prefix` stands in the folder `dir` (links not followed).
  auto shows = [](const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with(prefix)) return true;
    return false;
  };
  std::map<std::string, int> landed;
  for (int run = 0; run < kRuns; ++run) {
    Aim aim = aims[static_cast<size_t>(run) % aims.size()];
    if (aim == Aim::KeptManifest || (lagging && often())) fs::remove_all(launcher_home / kManifestsDir);
    if (aim == Aim::Mirror || often()) fs::remove_all(data);
    if (aim == Aim::Record || aim == Aim::Switch || often()) set_back_game();
    if (aim == Aim::Launcher || often()) spit(exe, earlier_launcher);
    Clock::duration within = aim == Aim::Mirror ? mirrored : whole;
    auto delay = std::chrono::duration_cast<Clock::duration>(
        within * std::uniform_real_distribution<double>(0, 1)(random));
    auto before = temporaries_of(launcher_home, bin);
    pid_t pid = fork_child([&] {
      auto [tx, rx] = make_channel<Progress>();
      run_job(settings, sa, std::move(tx));
    });
    bool watched =
        aim == Aim::Record || aim == Aim::Launcher || aim == Aim::KeptManifest || aim == Aim::Switch;
    // Within the switch: a moment after its journal appears, while files are taken away or moved.
    auto within_switch = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 1500)(random));
    auto deadline = Clock::now() + (watched ? whole : delay);
    bool ended = false;
    for (int status = 0; Clock::now() < deadline;) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ended = true;
        break;
      }
      if (aim == Aim::Launcher && shows(bin, "." + std::string(kLauncherFile) + ".")) break;
      if (aim == Aim::Record && shows(launcher_home, "." + std::string(kVerifiedFile) + ".")) break;
      if (aim == Aim::KeptManifest && shows(launcher_home / kManifestsDir, ".")) break;
      if (aim == Aim::Switch && fs::exists(launcher_home / kSwitchJournal)) {
        std::this_thread::sleep_for(within_switch);
        break;
      }
      std::this_thread::sleep_for(
          std::chrono::microseconds(aim == Aim::Anywhere || aim == Aim::Mirror ? 1000 : 50));
    }
    if (!ended) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      ended = !WIFSIGNALED(status);
    }
    if (ended) ++landed["the run ended before the kill"];
    else if (fs::exists(launcher_home / kSwitchJournal)) ++landed["within the switch, its journal left"];
    else ++landed[landed_in(before, temporaries_of(launcher_home, bin))];
  }
  std::cout << "[   NOTE   ] " << kRuns << " runs killed at random (seed " << seed << "; a whole run "
            << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count() << " ms, its mirror "
            << std::chrono::duration_cast<std::chrono::milliseconds>(mirrored).count()
            << " ms), each leaving:\n";
  for (const auto& [what, count] : landed) std::cout << "[   NOTE   ]   " << count << " × " << what << "\n";

  // The clean run, with the launcher the relaunch would have started.
  spit(exe, second.at(std::string(kLauncherFile)));
  auto [tx, rx] = make_channel<Progress>();
  run_job(settings, sa, std::move(tx));
  auto last = last_message(rx);
  ASSERT_TRUE(last);
  auto* failed = std::get_if<Progress::Failed>(&last->value);
  EXPECT_TRUE(std::holds_alternative<Progress::Ready>(last->value)) << (failed ? failed->text : "");
  std::map<std::string, std::string> released;
  for (const auto& [name, content] : second) released[name] = sha256_hex(content);
  EXPECT_EQ(files_below(game), released);
  for (const auto& e : fs::recursive_directory_iterator(game)) {
    if (e.is_directory()) {
      EXPECT_FALSE(fs::is_empty(e.path())) << "a folder left empty: " << e.path();
    }
  }
  for (std::string_view name : {kSwitchJournal, kNextRelease})
    EXPECT_FALSE(fs::exists(launcher_home / name)) << name;
  EXPECT_EQ(tree(data), tree(sa));
  EXPECT_EQ(temporaries(launcher_home), std::vector<std::string>{});
  EXPECT_EQ(temporaries(bin), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(launcher_home))
    EXPECT_NE(e.path().extension(), ".zst") << "kept bytes outlived the Ready run: " << e.path();
  std::cout << "[   NOTE   ] the whole test took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count() << " ms\n";
  // The server a release behind was asked for nothing but its manifest.
  for (const auto& path : behind.requests()) EXPECT_EQ(path.find("/files/"), std::string::npos) << path;
}

}  // namespace

TEST_F(FaultTest, KilledAtRandomPointsThenOneCleanRunLeavesNoTemporary) {
  SKIP_IF_CHILDREN_CANNOT_START_THREADS();
  killed_at_random_then_one_clean_run(tmp, false);
}

TEST_F(FaultTest, KilledAtRandomPointsWithAMirrorBehindThenOneCleanRunLeavesNoTemporary) {
  SKIP_IF_CHILDREN_CANNOT_START_THREADS();
  killed_at_random_then_one_clean_run(tmp, true);
}

namespace {

// Sets the immutable attribute on a file (Linux's twin of Finder's "Locked") for as long as it
// lives; false when this file system or user cannot.
class Locked {
 public:
  explicit Locked(fs::path path) : path_(std::move(path)) {
    int status = 0;
    run_command("chattr +i '" + path_.string() + "'", &status);
    locked_ = status == 0;
  }
  ~Locked() { unlock(); }
  void unlock() {
    if (locked_) run_command("chattr -i '" + path_.string() + "'");
    locked_ = false;
  }
  explicit operator bool() const { return locked_; }

 private:
  fs::path path_;
  bool locked_ = false;
};

}  // namespace

// A kill inside the switch's pass, the moment its first file is moved, then a start with every
// server down: the pass is completed from its journal, the player plays the new release under
// its own serial, and the older release is refused from then on. Where a step of the completion
// cannot be done (the player locked a file the pass had yet to move), the pass is undone
// instead, and the player plays the release installed before.
TEST_F(FaultTest, KilledInsideTheSwitchThenStartedWithEveryServerDown) {
  SKIP_IF_CHILDREN_CANNOT_START_THREADS();
  Signer signer;
  TestServer http;
  http.start();
  std::string nobody;  // a port nobody listens on
  {
    TestServer stopped;
    stopped.start();
    nobody = stopped.url("/game");
  }
  ScopedEnv env("HOME", (tmp / "home").string());
  make_sa(tmp / "sa");
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  fs::path game = launcher_home / kGameDir;
  JobSettings settings{.download_url = http.url("/game"),
                       .keys = {signer.key()},
                       .extra_roots = {},
                       .executable = {},
                       .timing = kQuick};
  // Enough files that the pass takes a while; every one changes, one goes, one comes.
  auto release = [](char number) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 600; ++i)
      files["d" + std::to_string(i % 30) + "/f" + std::to_string(i)] = {number, 'x'};
    files[number == '1' ? "gone" : "new/come"] = std::string(1, number);
    return files;
  };
  auto digests = [](const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> out;
    for (const auto& [name, content] : files) out[name] = sha256_hex(content);
    return out;
  };
  auto run = [&] {
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
    auto last = last_message(rx);
    if (!last) return std::string("nothing");
    if (auto* failed = std::get_if<Progress::Failed>(&last->value)) return "Failed: " + failed->text;
    auto* ready = std::get_if<Progress::Ready>(&last->value);
    return ready ? (ready->note ? "Ready: " + *ready->note : "Ready") : std::string("another message");
  };

  http.publish("/game/macos", release('1'), signer, 1);
  ASSERT_EQ(run(), "Ready");
  fs::path snapshot = tmp / "snapshot";
  fs::copy(launcher_home, snapshot, fs::copy_options::recursive);
  const fs::path first = game / "d0/f0";  // the first file the pass moves
  for (bool undone : {false, true}) {
    SCOPED_TRACE(undone ? "a step cannot be done: undone" : "completed");
    // Kills that miss the pass (the moment between the first move and the kill is short, but a
    // busy machine may stretch it) are tried again.
    bool inside = false;
    int round = 0;
    for (; round < 5 && !inside; ++round) {
      fs::remove_all(launcher_home);
      fs::copy(snapshot, launcher_home, fs::copy_options::recursive);
      settings.download_url = http.url("/game");
      http.publish("/game/macos", release('2'), signer, 2);
      struct stat st {};
      ASSERT_EQ(::lstat(first.c_str(), &st), 0);
      ino_t before = st.st_ino;
      pid_t pid = fork_child([&] { (void)run(); });
      for (int status = 0;;) {
        if (::lstat(first.c_str(), &st) != 0 || st.st_ino != before) break;
        if (waitpid(pid, &status, WNOHANG) == pid) break;
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      // Inside: some files of the new release are in place, and some still wait.
      auto left = files_below(game);
      size_t moved = 0, waiting = 0;
      for (const auto& [name, digest] : left) {
        if (is_staged(fs::path(name).filename().string())) ++waiting;
        else if (digest == sha256_hex("2x")) ++moved;
      }
      inside = moved > 0 && waiting > 0;
    }
    ASSERT_TRUE(inside) << "no kill fell inside the pass";
    std::cout << "[   NOTE   ] a kill fell inside the pass at round " << round << "\n";

    settings.download_url = nobody;
    std::optional<Locked> lock;
    if (undone) {
      lock.emplace(game / "d29/f599");  // the last the pass moves
      if (!*lock) GTEST_SKIP() << "this file system or user cannot make a file immutable";
    }
    EXPECT_TRUE(run().starts_with("Ready: Не удалось обновить: "));
    if (lock) lock->unlock();
    // The files the undone pass had moved wait staged again, for the next start to take.
    auto whole = files_below(game);
    std::erase_if(whole, [](const auto& e) { return is_staged(fs::path(e.first).filename().string()); });
    EXPECT_EQ(whole, digests(release(undone ? '1' : '2')));
    EXPECT_EQ(read_serial(launcher_home), undone ? 1u : 2u);
    EXPECT_FALSE(fs::exists(launcher_home / kSwitchJournal));

    // The older release is refused under the serial the completed pass kept.
    settings.download_url = http.url("/game");
    http.publish("/game/macos", release('1'), signer, 1);
    if (!undone) {
      EXPECT_EQ(run(),
                "Ready: Не удалось обновить: the manifest is older than the installed release (1 < 2)");
      EXPECT_EQ(files_below(game), digests(release('2')));
    }
  }
}
