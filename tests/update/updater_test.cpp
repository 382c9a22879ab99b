// The update engine's door driven alone, as the job drives it, against a real server: its hooks
// hear of the downloads in the order they go, a refusal there stops them before any request, and
// a failed update tells whether the installed release is whole.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "home_files.h"
#include "support.h"

using update::Manifest;
using update::Step;
using update::Updater;
using update::Watcher;

namespace {

// The hooks of a shell that shows nothing: what they were asked, and a refusal when one is set.
class Recorded final : public update::UpdateHooks {
 public:
  Watcher& manifest_wait() override {
    ++waits;
    return quiet;
  }
  Result<> downloads(const Manifest&, const std::vector<Step>& steps, const Fetch& fetch) override {
    std::vector<std::string> names;
    for (const auto& step : steps) names.push_back(step.name);
    asked.push_back(std::move(names));
    if (refusal) return fail(*refusal);
    return fetch(quiet);
  }

  struct Quiet final : Watcher {
  } quiet;
  int waits = 0;
  std::vector<std::vector<std::string>> asked;
  std::optional<std::string> refusal;
};

bool downloaded_any(TestServer& http) {
  for (const auto& path : http.requests())
    if (path.find("/files/") != std::string::npos) return true;
  return false;
}

TEST(UpdaterTest, DrivesAStartThroughItsHooks) {
  TempDir home;
  Signer signer;
  std::vector<update::PublicKey> keys{signer.key()};
  TestServer http;
  std::string big = noise(200'000, 1);
  http.publish("/game/macos", {{"big", big}, {"a", "s"}}, signer, 3);
  http.start();
  std::string urls = http.url("/game");
  update::UpdateSettings settings{.download_urls = urls, .keys = keys, .timing = kQuick};
  fs::path game = home / kGameDir;

  // A first install: it waits for the network for its manifest, and the larger file goes first, though its
  // name sorts last.
  {
    Updater updater(home.path(), settings);
    Recorded hooks;
    ASSERT_TRUE(updater.recover());
    auto landed = updater.update(hooks);
    ASSERT_TRUE(landed) << landed.error().text();
    EXPECT_EQ(landed->installed, 2u);
    EXPECT_EQ(landed->manifest.serial, 3u);
    EXPECT_EQ(updater.installed_serial(), 3u);
    EXPECT_EQ(hooks.waits, 1);
    EXPECT_EQ(hooks.asked, (std::vector<std::vector<std::string>>{{"big", "a"}}));
    EXPECT_EQ(slurp(game / "big"), big);
  }

  // The hooks refuse the next release's downloads: nothing is asked for, and the release
  // installed stays whole for the player to play.
  http.publish("/game/macos", {{"big", big}, {"a", "t"}}, signer, 4);
  http.clear_requests();
  {
    Updater updater(home.path(), settings);
    Recorded hooks;
    hooks.refusal = "no room";
    ASSERT_TRUE(updater.recover());
    auto landed = updater.update(hooks);
    ASSERT_FALSE(landed);
    EXPECT_EQ(landed.error().text(), "no room");
    EXPECT_TRUE(updater.installed_whole());
    EXPECT_EQ(updater.installed_serial(), 3u);
    EXPECT_FALSE(downloaded_any(http));
    EXPECT_EQ(slurp(game / "a"), "s");
  }

  // Let through, only the changed file comes, and a start that has a release to play does not
  // wait for the network.
  {
    Updater updater(home.path(), settings);
    Recorded hooks;
    ASSERT_TRUE(updater.recover());
    auto landed = updater.update(hooks);
    ASSERT_TRUE(landed) << landed.error().text();
    EXPECT_EQ(landed->installed, 1u);
    EXPECT_EQ(updater.installed_serial(), 4u);
    EXPECT_EQ(hooks.waits, 0);
    EXPECT_EQ(hooks.asked, (std::vector<std::vector<std::string>>{{"a"}}));
    EXPECT_EQ(slurp(game / "a"), "t");
  }
}

}  // namespace
