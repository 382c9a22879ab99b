// What a start takes from the files an earlier one kept on disk: the installed release's manifest
// in the launcher home, and the files staged in the game directory. Either may be altered or
// damaged on disk between two starts; neither is taken on trust, so that a damaged game is never
// offered as whole, a player's file never goes because a forged listing named it, and a damaged
// staged file is never put in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "job_fixture.h"
#include "update/installed_release.h"
#include "update/manifest.h"
#include "update/stage.h"

namespace {

const Files kFirst{{"drovask-client", "client 1"}, {"models/a.dff", "a 1"}, {"models/b.dff", "b 1"}};
const Files kSecond{{"drovask-client", "client 2"},
                    {"models/a.dff", "a 2"},
                    {"models/b.dff", "b 1"},
                    {"models/c.dff", "c 2"}};

class KeptFilesJobTest : public DownloadJobTest {
 protected:
  void install_first() {
    http.publish_objects("/game/macos", kFirst, signer, 1);
    ASSERT_EQ(run().back(), kReady);
    ASSERT_EQ(files_below(game()), digests(kFirst));
  }

  // Alters the kept installed release on disk as someone who cannot sign would: its manifest
  // changed by `alter`, behind the signature it had.
  void forge_installed_release(const std::function<void(update::Manifest&)>& alter) {
    std::string kept = slurp(home() / kInstalledRelease);
    ASSERT_GT(kept.size(), 64u);
    auto manifest = update::Manifest::parse(std::string_view(kept).substr(64));
    ASSERT_TRUE(manifest) << manifest.error().text();
    alter(*manifest);
    spit(home() / kInstalledRelease, kept.substr(0, 64) + manifest->text());
  }

  // A download URL nobody answers at.
  std::string servers_down() {
    TestServer stopped;
    stopped.start();
    return stopped.url("/game");
  }
};

}  // namespace

// With the servers down, a game whose file was damaged is not offered to play, though the kept
// installed release was altered to list the damaged file as it now stands.
TEST_F(KeptFilesJobTest, AForgedInstalledReleaseDoesNotMakeADamagedGameWhole) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  const std::string damaged = "a X";
  spit(game() / "models/a.dff", damaged);
  ASSERT_NO_FATAL_FAILURE(forge_installed_release([&](update::Manifest& m) {
    m.files.at("models/a.dff").size = damaged.size();
    m.files.at("models/a.dff").sha256 = sha256_hex(damaged);
  }));
  settings.download_url = servers_down();
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, "Failed") << got.back().text;
  EXPECT_TRUE(got.back().text.starts_with("Серверы обновлений недоступны\nmanifest.json: "))
      << got.back().text;
}

// A kept installed release altered behind its signature is written anew by the next start that
// is offered the same release, so that the player can play it again with the servers down.
TEST_F(KeptFilesJobTest, AForgedInstalledReleaseIsWrittenAnewFromTheSameRelease) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  ASSERT_NO_FATAL_FAILURE(
      forge_installed_release([&](update::Manifest& m) { m.files.erase("models/b.dff"); }));
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(files_below(game()), digests(kFirst));
  settings.download_url = servers_down();
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().kind, "Ready") << got.back().text;
}

// A switch to a new release takes away only what the installed release listed: a file the player
// put in the game folder stays, though the kept installed release was altered to list it.
TEST_F(KeptFilesJobTest, AForgedInstalledReleaseDoesNotTakeAPlayersFileAway) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  const std::string mine = "my own mod";
  spit(game() / "models/mine.lua", mine);
  ASSERT_NO_FATAL_FAILURE(forge_installed_release([&](update::Manifest& m) {
    m.files["models/mine.lua"] = update::Entry{.size = mine.size(), .sha256 = sha256_hex(mine)};
  }));
  http.publish_objects("/game/macos", kSecond, signer, 2);
  EXPECT_EQ(run().back(), kReady);
  Files expected = kSecond;
  expected["models/mine.lua"] = mine;
  EXPECT_EQ(files_below(game()), digests(expected));
  EXPECT_EQ(slurp(home() / kSerialFile), "2\n");
}

// A start that failed before the switch leaves the files it verified staged for the next. One
// damaged there between the two starts (its size kept) is fetched again, and the game folder gets
// the release's bytes.
TEST_F(KeptFilesJobTest, ADamagedStagedFileIsFetchedAgain) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  // One at a time, the largest first: the client and models/a.dff are staged before the object
  // of models/c.dff, which the server lacks, ends the start.
  settings.parallel = 1;
  http.publish_objects("/game/macos", kSecond, signer, 2);
  const std::string lacking = object_of(kSecond.at("models/c.dff"));
  http.answer(lacking, {{.status = 404}});
  auto got = run();
  ASSERT_EQ(got.back().kind, "Ready");
  ASSERT_EQ(slurp(home() / kSerialFile), "1\n");

  const std::string name = "models/a.dff", sha256 = sha256_hex(kSecond.at(name));
  auto depth = update::find_staged(game(), name, sha256);
  ASSERT_TRUE(depth);
  fs::path staged = update::staged_path(game(), name, sha256, *depth);
  ASSERT_EQ(slurp(staged), kSecond.at(name));
  spit(staged, "a X");

  http.answer(lacking, {{}});
  http.clear_requests();
  EXPECT_EQ(run().back(), kReady);
  auto asked = http.requests();
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected_asked = kManifestOnly;
  expected_asked.push_back(object_of(kSecond.at(name)));
  expected_asked.push_back(lacking);
  std::sort(expected_asked.begin(), expected_asked.end());
  EXPECT_EQ(asked, expected_asked);
  EXPECT_EQ(files_below(game()), digests(kSecond));
  EXPECT_EQ(slurp(home() / kSerialFile), "2\n");
}
