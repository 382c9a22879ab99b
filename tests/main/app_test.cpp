/*
 * Drives App with recording hooks in place of real work: each start leaves a sender in Calls, the
 * test plays the job by sending Progress messages through it, and drain() applies them to
 * app.stage. The job shows up in Calls some time after start() returns, so wait_for_jobs has to
 * come before a sender is touched. HOME points into a temporary folder, which keeps saved settings
 * apart for each test.
 */
#include "app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "app_support.h"
#include "home.h"
#include "support.h"

namespace {

// std::get throws when the stage holds another alternative, so a wrong stage fails the test.
template <class T>
const T& as(const Stage& s) {
  return std::get<T>(s.value);
}

class AppTest : public ::testing::Test {
 protected:
  // Declared before env, whose initializer reads its path.
  TempDir tmp;
  ScopedEnv env{"HOME", tmp.path().string()};
  Calls calls;
};

}  // namespace

TEST_F(AppTest, AppliesEveryWaitingMessageInOrder) {
  App app;
  app.hooks = recording_hooks(calls);
  app.sa = tmp.path();
  app.start();
  wait_for_jobs(calls, 1);
  EXPECT_EQ(as<Stage::Working>(app.stage).text, "Начинаю…");
  // A reference into calls.senders: it dangles once the vector is cleared below.
  auto& tx = calls.senders.back();
  tx.send({Progress::Status{"a", 0.25f}});
  tx.send({Progress::Failed{"boom"}});
  tx.send({Progress::Status{"b", 1.7f}});
  app.drain();
  EXPECT_EQ(as<Stage::Working>(app.stage).text, "b");
  EXPECT_EQ(as<Stage::Working>(app.stage).fraction, 1.7f);  // stored as sent
  tx.send({Progress::Ready{}});
  calls.senders.clear();  // the job ends
  app.drain();
  EXPECT_TRUE(std::holds_alternative<Stage::Ready>(app.stage.value));
  EXPECT_TRUE(app.receiver.has_value());  // kept after the job ended
  // This drain meets a closed, empty channel and must leave Ready standing.
  app.drain();
  EXPECT_TRUE(std::holds_alternative<Stage::Ready>(app.stage.value));
}

TEST_F(AppTest, SecondStartDropsTheEarlierJobsMessages) {
  App app;
  app.hooks = recording_hooks(calls);
  app.sa = tmp.path();
  app.start();
  wait_for_jobs(calls, 1);
  // Left undrained on purpose: the second start has to discard it along with the old receiver.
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
  // Gives a wrongly started job time to be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.jobs, 0);
}

TEST_F(AppTest, RelaunchStopsReadingMessages) {
  App app;
  app.hooks = recording_hooks(calls);
  app.sa = tmp.path();
  app.start();
  wait_for_jobs(calls, 1);
  calls.senders[0].send({Progress::Relaunch{"/somewhere/VelmorDrovask"}});
  // Queued behind Relaunch; were it read, the stage would be Ready instead of Working.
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
  // The saved settings still name this folder, so only the folder check can refuse it.
  fs::remove_all(sa);
  {
    App app = create_app(recording_hooks(calls));
    EXPECT_EQ(app.stage, Stage{Stage::NeedFolder{}});  // no message for a vanished folder
    EXPECT_EQ(app.sa, sa);                             // kept although refused
    EXPECT_FALSE(app.receiver);
  }
}
