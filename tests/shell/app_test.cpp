#include "shell/app.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "app_support.h"
#include "shell/settings.h"
#include "support.h"

using shell::App;
using shell::create_app;
using shell::Progress;
using shell::save_settings;
using shell::Settings;
using shell::Stage;

namespace {

class AppTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv env{"HOME", tmp.path().string()};
  Calls calls;

  // Starts `app`'s job on the temporary folder, with hooks that record, and waits for it.
  void start_job(App& app) {
    app.hooks = recording_hooks(calls);
    app.sa = tmp.path();
    app.start();
    wait_for_jobs(calls, 1);
  }
};

}  // namespace

TEST_F(AppTest, AppliesEveryWaitingMessageInOrder) {
  App app;
  start_job(app);
  EXPECT_EQ(as<Stage::Working>(app.stage).text, "Начинаю…");
  auto& tx = calls.senders.back();
  tx.send({Progress::Status{"a", 0.25f}});
  tx.send({Progress::Failed{"boom"}});
  tx.send({Progress::Status{"b", 1.7f}});
  app.drain();
  EXPECT_EQ(as<Stage::Working>(app.stage).text, "b");
  EXPECT_EQ(as<Stage::Working>(app.stage).fraction, 1.7f);  // stored as sent
  tx.send({Progress::Ready{"not updated"}});
  calls.senders.clear();  // the job ends
  app.drain();
  EXPECT_EQ(app.stage, Stage{Stage::Ready{"not updated"}});
  EXPECT_TRUE(app.receiver.has_value());  // kept after the job ended
  app.drain();
  EXPECT_EQ(app.stage, Stage{Stage::Ready{"not updated"}});
}

TEST_F(AppTest, SecondStartDropsTheEarlierJobsMessages) {
  App app;
  start_job(app);
  calls.senders[0].send({Progress::Failed{"old job"}});
  app.start();
  wait_for_jobs(calls, 2);
  EXPECT_FALSE(calls.senders[0].send({Progress::Failed{"still the old job"}}));
  calls.senders[1].send({Progress::Status{"new job", 0}});
  app.drain();
  EXPECT_EQ(as<Stage::Working>(app.stage).text, "new job");
}

TEST_F(AppTest, StartWithoutAFolderChangesNothing) {
  App app;
  app.hooks = recording_hooks(calls);
  app.start();
  EXPECT_FALSE(app.receiver.has_value());
  EXPECT_EQ(app.stage, Stage{Stage::NeedFolder{}});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.jobs, 0);
}

// A worker thread that cannot be started (the user may run no more processes) leaves the window
// open with the reason, and "Ещё раз" starts the job once threads can be had again.
TEST_F(AppTest, AThreadThatCannotStartFailsAndTheRetryStartsTheJob) {
  std::string seen = in_child([&] {
    // Root is held to no process limit.
    if (geteuid() == 0) become_ordinary_user();
    struct rlimit before {};
    if (getrlimit(RLIMIT_NPROC, &before) != 0) return std::string("getrlimit failed");
    struct rlimit one = before;
    one.rlim_cur = 1;  // fewer than this user runs already, this process included
    if (setrlimit(RLIMIT_NPROC, &one) != 0) return std::string("setrlimit failed");
    App app;
    app.hooks = recording_hooks(calls);
    app.sa = tmp.path();
    app.start();
    std::string out = std::get<Stage::Failed>(app.stage.value).text + "\n";
    out += app.receiver ? "a receiver\n" : "no receiver\n";
    if (setrlimit(RLIMIT_NPROC, &before) != 0) return out + "setrlimit failed";
    app.retry();
    wait_for_jobs(calls, 1);
    return out + std::get<Stage::Working>(app.stage.value).text;
  });
  EXPECT_EQ(seen,
            "failed to spawn thread: " + std::generic_category().message(EAGAIN) + "\nno receiver\nНачинаю…");
}

TEST_F(AppTest, RelaunchStopsReadingMessages) {
  App app;
  start_job(app);
  calls.senders[0].send({Progress::Relaunch{"/somewhere/VelmorDrovask"}});
  calls.senders[0].send({Progress::Ready{}});
  app.drain();
  ASSERT_EQ(calls.relaunched.size(), 1u);
  EXPECT_EQ(calls.relaunched[0], "/somewhere/VelmorDrovask");
  EXPECT_TRUE(std::holds_alternative<Stage::Working>(app.stage.value));
}

TEST_F(AppTest, CreationStartsTheJobOnlyForARememberedFolderThatPasses) {
  fs::path sa = tmp / "sa";
  make_sa(sa);
  {
    App app = create_app(recording_hooks(calls));  // no settings file
    EXPECT_EQ(app.stage, Stage{Stage::NeedFolder{}});
    EXPECT_FALSE(app.sa);
  }
  ASSERT_TRUE(save_settings(Settings{sa}));
  {
    App app = create_app(recording_hooks(calls));
    EXPECT_EQ(as<Stage::Working>(app.stage).text, "Начинаю…");
    wait_for_jobs(calls, 1);
    EXPECT_EQ(calls.job_folders[0], sa);
  }
  fs::remove_all(sa);
  {
    App app = create_app(recording_hooks(calls));
    EXPECT_EQ(app.stage, Stage{Stage::NeedFolder{}});  // no message for a vanished folder
    EXPECT_EQ(app.sa, sa);                             // kept although refused
    EXPECT_FALSE(app.receiver);
  }
}

// A pause holds the files' downloads alone: once the job is past them, nothing is held.
TEST_F(AppTest, APauseEndsWithTheDownloadsItHeld) {
  App app;
  start_job(app);
  auto& tx = calls.senders.back();
  tx.send({Progress::Status{"Скачиваю a", 0.5f, "1,0 из 2,0 МБ · 1,0 МБ/с", true}});
  app.drain();
  app.pause(true);
  tx.send({Progress::Status{"Скачиваю a", 0.6f, "Пауза · 1,2 из 2,0 МБ", true}});
  app.drain();
  EXPECT_TRUE(app.control->paused);
  tx.send({Progress::Status{"Переношу файлы…", 1}});
  app.drain();
  EXPECT_FALSE(app.control->paused);
}

// The remembered limit holds from the start, and a limit chosen is remembered.
TEST_F(AppTest, TheSpeedLimitIsRememberedAcrossRuns) {
  ASSERT_TRUE(save_settings(Settings{tmp / "no-sa", 512 << 10}));
  auto control = std::make_shared<update::DownloadControl>();
  App app = create_app(recording_hooks(calls), control);
  EXPECT_EQ(control->limit, std::uint64_t{512} << 10);
  app.limit(1 << 20);
  EXPECT_EQ(control->limit, std::uint64_t{1} << 20);
  app.lock = shell::HomeLock{};  // this run ends
  App later = create_app(recording_hooks(calls));
  ASSERT_EQ(later.lock.state, shell::HomeLock::State::Held);
  EXPECT_EQ(later.control->limit, std::uint64_t{1} << 20);
}
