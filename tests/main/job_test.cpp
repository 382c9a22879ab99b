#include "job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "home.h"
#include "play.h"
#include "support.h"

namespace {

struct Seen {
  std::string kind, text;
  float fraction = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << s.kind << "(" << s.text << ", " << s.fraction << ")";
}

Seen seen(const Progress& p) {
  return std::visit(
      [](const auto& m) -> Seen {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Progress::Status>) return {"Status", m.text, m.fraction};
        if constexpr (std::is_same_v<T, Progress::Ready>) return {"Ready", "", 0};
        if constexpr (std::is_same_v<T, Progress::Relaunch>) return {"Relaunch", m.path.string(), 0};
        if constexpr (std::is_same_v<T, Progress::Failed>) return {"Failed", m.text, 0};
      },
      p.value);
}

std::vector<Seen> drain(ProgressReceiver& rx) {
  std::vector<Seen> out;
  for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) out.push_back(seen(*got.message));
  return out;
}

// The first message of each step: a download's further messages repeat its text.
std::vector<Seen> steps(const std::vector<Seen>& messages) {
  std::vector<Seen> out;
  for (const auto& m : messages)
    if (out.empty() || out.back().kind != m.kind || out.back().text != m.text) out.push_back(m);
  return out;
}

const Seen kPreparing{"Status", "Подготавливаю файлы игры…", 0};
const Seen kChecking{"Status", "Проверяю обновления…", 0};
const Seen kReady{"Ready", "", 0};

class JobTest : public ::testing::Test {
 protected:
  JobTest() {
    make_sa(sa);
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
    settings.key = signer.key();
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
    auto [tx, new_rx] = make_channel<Progress>();
    {
      std::lock_guard lock(mutex);
      rx = std::make_unique<ProgressReceiver>(std::move(new_rx));
      messages.clear();
      downloads.clear();
    }
    run_job(settings, sa, std::move(tx));
    std::lock_guard lock(mutex);
    auto rest = drain(*rx);
    messages.insert(messages.end(), rest.begin(), rest.end());
    return messages;
  }

  fs::path game() { return tmp / "home/Library/Application Support/VelmorDrovask/game"; }
  fs::path data() { return tmp / "home/Library/Application Support/VelmorDrovask/data"; }

  TempDir tmp;
  ScopedEnv env{"HOME", (tmp / "home").string()};
  fs::path sa = tmp / "sa";
  Signer signer;
  TestServer http;
  JobSettings settings;
  std::mutex mutex;
  std::unique_ptr<ProgressReceiver> rx;
  std::vector<Seen> messages;
  std::vector<std::string> downloads;
  std::map<std::string, Seen> last_before_download;
  std::map<std::string, std::string> packed;
};

}  // namespace

TEST_F(JobTest, NothingStaleGivesTwoStatusesAndReady) {
  publish({});
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing, kChecking, kReady}));
  EXPECT_TRUE(fs::exists(data() / "models/gta3.img"));
}

TEST_F(JobTest, DownloadsStaleFilesInPathOrderWithFractions) {
  publish({{"b.dat", "b"}, {"a/x.dat", "ax"}, {"a-b", "ab"}, {"drovask-client", "client"}});
  auto got = steps(run());
  std::vector<Seen> expected{kPreparing,
                             kChecking,
                             {"Status", "Скачиваю a-b", 0.0f},
                             {"Status", "Скачиваю a/x.dat", 0.25f},
                             {"Status", "Скачиваю b.dat", 0.5f},
                             {"Status", "Скачиваю drovask-client", 0.75f},
                             kReady};
  EXPECT_EQ(got, expected);
  EXPECT_EQ(downloads, (std::vector<std::string>{"a-b", "a/x.dat", "b.dat", "drovask-client"}));
  for (const auto& name : downloads) EXPECT_EQ(last_before_download[name].text, "Скачиваю " + name);
  EXPECT_EQ(slurp(game() / "a/x.dat"), "ax");
  // Everything in place: the next run downloads nothing.
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing, kChecking, kReady}));
}

TEST_F(JobTest, FailedDownloadEndsTheJobAndTheRetryFetchesOnlyWhatIsMissing) {
  publish({{"1.dat", "one"}, {"2.dat", "two"}, {"3.dat", "three"}});
  packed["2.dat"] = zstd("TWO");  // of the signed size, but not the signed content
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (Seen{"Failed", "2.dat: the file came damaged", 0}));
  EXPECT_EQ(downloads, (std::vector<std::string>{"1.dat", "2.dat"}));
  EXPECT_TRUE(fs::exists(game() / "1.dat"));
  packed["2.dat"] = zstd("two");
  got = run();
  EXPECT_EQ(got.back(), kReady);
  EXPECT_EQ(downloads, (std::vector<std::string>{"2.dat", "3.dat"}));
}

TEST_F(JobTest, ManifestFailuresKeepTheirOwnWords) {
  auto got = run();  // nothing published
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].kind, "Failed");
  EXPECT_TRUE(got[2].text.starts_with("manifest.json: ")) << got[2].text;
  fs::remove(sa / "data/gta.dat");
  EXPECT_EQ(run(), (std::vector<Seen>{kPreparing,
                                      {"Failed", "в этой папке нет data/gta.dat: это не San Andreas", 0}}));
}

TEST_F(JobTest, NoHomeGivesFailedAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become a user without a home folder";
  auto [tx, child_rx] = make_channel<Progress>();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // A user the database does not know, and no HOME.
    if (setgid(54321) != 0 || setuid(54321) != 0) _exit(3);
    unsetenv("HOME");
    run_job(settings, sa, std::move(tx));
    auto messages = drain(child_rx);
    std::string line;
    for (const auto& m : messages) line += m.kind + ":" + m.text + "\n";
    if (write(pipe_fds[1], line.data(), line.size()) < 0) _exit(4);
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "Failed:no folder for the game's data\n");
}

TEST_F(JobTest, SelfUpdate) {
  std::string running = "#!/bin/sh\necho running\n", fresh = "#!/bin/sh\necho fresh\n";
  fs::path bin = tmp / "bin";
  struct {
    const char* name;
    const char* exe;
    const char* old;
    bool listed;
    std::string candidate;
    bool replaced;
  } cases[] = {
      {"equal digests", "VelmorDrovask", "VelmorDrovask.old", true, running, false},
      {"differs, no extension", "VelmorDrovask", "VelmorDrovask.old", true, fresh, true},
      {"differs, an extension", "launcher.bin", "launcher.old", true, fresh, true},
      {"differs but unlisted", "VelmorDrovask", "VelmorDrovask.old", false, fresh, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(bin);
    fs::remove_all(game());
    fs::path exe = tmp.write(fs::path("bin") / c.exe, running);
    spit(bin / c.old, "an earlier old launcher");
    settings.executable = exe;
    if (c.listed) {
      publish({{kLauncherFile, c.candidate}});
    } else {
      publish({});
      tmp.write(game() / kLauncherFile, c.candidate);
    }
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    if (c.replaced) {
      EXPECT_EQ(got.back(), (Seen{"Relaunch", exe.string(), 0})) << c.name;
      EXPECT_EQ(slurp(exe), fresh) << c.name;
      EXPECT_EQ(slurp(bin / c.old), running) << c.name;
      EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec) << c.name;
      EXPECT_TRUE(fs::exists(game() / kLauncherFile)) << c.name;  // the candidate stays
    } else {
      EXPECT_EQ(got.back(), kReady) << c.name;
      EXPECT_EQ(slurp(exe), running) << c.name;
      EXPECT_EQ(slurp(bin / c.old), "an earlier old launcher") << c.name;
    }
    for (const auto& m : got) EXPECT_NE(m.kind, c.replaced ? "Ready" : "Relaunch") << c.name;
  }
}

TEST(ReplaceExecutable, AFailingCopyLeavesTheExecutableInPlace) {
  TempDir tmp;
  fs::path exe = tmp.write("VelmorDrovask", "running");
  fs::create_directory(tmp / "candidate");  // a folder cannot be copied as a file
  auto r = replace_executable(tmp / "candidate", exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_EQ(slurp(exe), "running");
  EXPECT_FALSE(fs::exists(tmp / "VelmorDrovask.old"));
  EXPECT_FALSE(fs::exists(tmp / "VelmorDrovask.new"));
}

namespace {

// Waits for a file that a started program writes.
std::string wait_for(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p) && fs::file_size(p) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return slurp(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

}  // namespace

TEST(Play, StartsTheClientInTheGameDirectoryWithItsVariables) {
  TempDir tmp;
  ScopedEnv env("HOME", (tmp / "home").string());
  ScopedEnv old_sa("SA_DIR", "/stale/value");
  ScopedEnv out("DROVASK_TEST_OUT", (tmp / "seen.txt").string());
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  fs::path client =
      tmp.write(launcher_home / "game/drovask-client",
                "#!/bin/sh\n{ pwd; echo \"SA_DIR=$SA_DIR\"; echo \"DROVASK_BACKEND=$DROVASK_BACKEND\";"
                " echo \"DROVASK_MODELS=$DROVASK_MODELS\"; echo \"ARGS=$#\"; } > \"$DROVASK_TEST_OUT.tmp\"\n"
                "mv \"$DROVASK_TEST_OUT.tmp\" \"$DROVASK_TEST_OUT\"\n");
  chmod(client.c_str(), 0755);
  auto cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto started = play("https://api.example.test");
  fs::current_path(cwd);
  ASSERT_TRUE(started) << started.error().text();
  std::string game = (launcher_home / "game").string();
  EXPECT_EQ(wait_for(tmp / "seen.txt"),
            game + "\nSA_DIR=" + (launcher_home / "data").string() +
                "\nDROVASK_BACKEND=https://api.example.test\nDROVASK_MODELS=" + game + "/models\nARGS=0\n");
}

TEST(Play, AMissingClientIsReported) {
  TempDir tmp;
  ScopedEnv env("HOME", (tmp / "home").string());
  fs::create_directories(tmp / "home/Library/Application Support/VelmorDrovask/game");
  auto started = play("https://api.example.test");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the game did not start: " + std::generic_category().message(ENOENT));
  // A file that is there but not executable.
  tmp.write("home/Library/Application Support/VelmorDrovask/game/drovask-client", "data");
  started = play("https://api.example.test");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "the game did not start: " + std::generic_category().message(EACCES));
}
