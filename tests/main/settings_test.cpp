#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app.h"
#include "app_support.h"
#include "home.h"
#include "support.h"

TEST(Home, FromHomeOrTheUserDatabase) {
  {
    ScopedEnv env("HOME", "/some/where");
    EXPECT_EQ(home().value(), "/some/where/Library/Application Support/VelmorDrovask");
  }
  passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  fs::path expected = fs::path(pw->pw_dir) / "Library/Application Support/VelmorDrovask";
  {
    ScopedEnv env("HOME", "");
    EXPECT_EQ(home().value(), expected);
  }
  {
    ScopedEnv env("HOME", std::nullopt);
    EXPECT_EQ(home().value(), expected);
  }
}

TEST(SettingsFile, WritesTheExactForm) {
  auto bytes = encode_settings(Settings{"/tmp/abcdefgh"});  // 13 characters
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"sa\": \"/tmp/abcdefgh\"\n}");
  EXPECT_EQ(bytes->size(), 27u);

  std::string odd =
      "/a \"quoted\" \\ back\x1b"
      "esc\ttab/Папка";
  auto escaped = encode_settings(Settings{odd});
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, "{\n  \"sa\": \"/a \\\"quoted\\\" \\\\ back\\u001besc\\ttab/Папка\"\n}");
  EXPECT_EQ(parse_settings(*escaped).value().sa, fs::path(odd));

  auto invalid = encode_settings(Settings{"/bad\xFF"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "path contains invalid UTF-8 characters");
}

TEST(SettingsFile, ReadsStrictly) {
  struct {
    const char* text;
    bool valid;
    std::optional<fs::path> sa;
  } cases[] = {
      {R"({"sa": "/x"})", true, "/x"},
      {" \n{\"sa\": \"/x\"}\r\n\t", true, "/x"},
      {R"({"sa": null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"other": 1})", true, std::nullopt},
      {R"({"a": {"sa": 5}, "sa": "/x", "b": [1, {"c": null}]})", true, "/x"},
      {R"(["/x"])", true, "/x"},
      {R"([null])", true, std::nullopt},
      {R"({"sa": "/x"} x)", false, {}},
      {R"({"sa": "/x", "sa": "/y"})", false, {}},
      {R"({"sa": "/x"}{})", false, {}},
      {R"({"sa": 5})", false, {}},
      {R"({"sa": ["/x"]})", false, {}},
      {R"([])", false, {}},
      {R"(["/x", "/y"])", false, {}},
      {R"([{"sa": "/x"}])", false, {}},
      {R"("/x")", false, {}},
      {"", false, {}},
      {"\xEF\xBB\xBF{\"sa\": \"/x\"}", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r && c.valid) {
      EXPECT_EQ(r->sa, c.sa) << c.text;
    }
  }
}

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

TEST_F(ChooseTest, UnwritableHomeFailsWithTheSystemsMessage) {
  spit(tmp / "home", "a file where the home folder should be");
  calls.folder = good;
  app.choose();
  EXPECT_EQ(app.stage, (Stage{Stage::Failed{std::generic_category().message(ENOTDIR)}}));
  EXPECT_EQ(app.sa, good);  // the retry then runs for the new folder
  EXPECT_FALSE(app.receiver);
  EXPECT_EQ(calls.jobs, 0);
}
