// The player's choice of the San Andreas folder (App::choose): a cancel, a refused folder and an
// accepted one; the settings file that remembers it, written whole or not at all; and the prompt
// when what is remembered is no settings file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "app_support.h"
#include "shell/app.h"
#include "shell/settings.h"
#include "support.h"

using shell::App;
using shell::create_app;
using shell::encode_settings;
using shell::parse_settings;
using shell::save_settings;
using shell::Settings;
using shell::Stage;

namespace {

class ChooseTest : public ::testing::Test {
 protected:
  ChooseTest() {
    make_sa(good);
    app.hooks = recording_hooks(calls);
  }
  fs::path settings_file() { return tmp / "home/Library/Application Support/VelmorDrovask/settings.json"; }

  TempDir tmp;
  ScopedEnv env{"HOME", (tmp / "home").string()};
  fs::path good = tmp / "sa";
  Calls calls;
  App app;
};

}  // namespace

TEST_F(ChooseTest, CancelKeepsTheStageAndItsMessage) {
  app.stage.value = Stage::NeedFolder{"an earlier refusal"};
  app.choose();
  EXPECT_EQ(calls.picks, 1);
  EXPECT_EQ(app.stage, (Stage{Stage::NeedFolder{"an earlier refusal"}}));
  EXPECT_FALSE(fs::exists(tmp / "home"));
}

TEST_F(ChooseTest, RefusedFolderChangesNeitherFolderNorFile) {
  app.sa = good;
  ASSERT_TRUE(save_settings(Settings{good}));
  std::string before = slurp(settings_file());
  for (Stage from : {Stage{Stage::NeedFolder{}}, Stage{Stage::Failed{"earlier"}}}) {
    app.stage = from;
    calls.folder = tmp / "not-sa";
    fs::create_directories(*calls.folder);
    app.choose();
    EXPECT_EQ(app.stage, (Stage{Stage::NeedFolder{"в этой папке нет models/gta3.img: это не San Andreas"}}));
    EXPECT_EQ(app.sa, good);
    EXPECT_EQ(slurp(settings_file()), before);
  }
  EXPECT_EQ(calls.jobs, 0);
}

TEST_F(ChooseTest, AcceptedFolderIsStoredAndStartsTheJob) {
  calls.folder = good;
  app.choose();
  EXPECT_EQ(app.sa, good);
  EXPECT_EQ(std::get<Stage::Working>(app.stage.value).text, "Начинаю…");
  EXPECT_EQ(parse_settings(slurp(settings_file())).value().sa, good);
  wait_for_jobs(calls, 1);
  EXPECT_EQ(calls.jobs, 1);
}

TEST_F(ChooseTest, AnotherFolderKeepsTheSpeedLimit) {
  ASSERT_TRUE(save_settings(Settings{tmp / "earlier", 2 << 20}));
  calls.folder = good;
  app.choose();
  auto saved = parse_settings(slurp(settings_file()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->sa, good);
  EXPECT_EQ(saved->download_limit, std::uint64_t{2} << 20);
  wait_for_jobs(calls, 1);
}

TEST_F(ChooseTest, UnwritableHomeFailsWithItsPathAndTheSystemsMessage) {
  spit(tmp / "home", "a file where the home folder should be");
  calls.folder = good;
  app.choose();
  EXPECT_EQ(app.stage, (Stage{Stage::Failed{settings_file().parent_path().string() + ": " +
                                            std::generic_category().message(ENOTDIR)}}));
  EXPECT_EQ(app.sa, good);  // the retry then runs for the new folder
  EXPECT_FALSE(app.receiver);
  EXPECT_EQ(calls.jobs, 0);
}

TEST_F(ChooseTest, ASaveThatFailsPartWayKeepsThePreviousFile) {
  ASSERT_TRUE(save_settings(Settings{good}));
  const std::string before = slurp(settings_file());
  fs::path other = tmp / "a folder with a name long enough to pass the file size limit" / "sa";
  make_sa(other);
  // A file size limit below the new content: the write fails part way, as on a full disk.
  std::string seen = in_child([&] {
    rlimit limit{16, 16};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    calls.folder = other;
    app.choose();
    auto* failed = std::get_if<Stage::Failed>(&app.stage.value);
    return failed ? failed->text : "not failed";
  });
  EXPECT_EQ(seen, settings_file().string() + ": " + std::generic_category().message(EFBIG));
  EXPECT_EQ(slurp(settings_file()), before);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(settings_file().parent_path())) left.insert(e.path().filename());
  EXPECT_EQ(left, std::set<std::string>{"settings.json"});
}

TEST_F(ChooseTest, SettingsThatAreNoRegularFileGiveTheFolderPromptAtOnce) {
  fs::create_directories(settings_file().parent_path());
  // A remembered folder that fails the check: a file that was read shows in `sa` alone, and no
  // job starts in the child.
  fs::path gone = tmp / "gone";
  fs::path elsewhere = tmp / "elsewhere.json";
  spit(elsewhere, encode_settings(Settings{gone}).value());
  struct {
    const char* name;
    std::function<void()> make;
    bool read;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(settings_file().c_str(), 0644), 0); }, false},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", settings_file()); }, false},
      {"a folder", [&] { fs::create_directory(settings_file()); }, false},
      {"over 1 MiB", [&] { spit(settings_file(), slurp(elsewhere) + std::string(1 << 20, ' ')); }, false},
      {"a link to a settings file", [&] { fs::create_symlink(elsewhere, settings_file()); }, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(settings_file());
    c.make();
    // In a child: a launcher that hangs or aborts here fails the case instead of the test run.
    std::string seen = in_child(
        [&] {
          App started = create_app(recording_hooks(calls));
          if (started.stage != Stage{Stage::NeedFolder{}}) return std::string("another stage");
          return started.sa ? started.sa->string() : std::string("prompt");
        },
        10);
    EXPECT_EQ(seen, c.read ? gone.string() : "prompt") << c.name;
  }
}
