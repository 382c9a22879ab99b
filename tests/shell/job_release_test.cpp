// How a release lands: all at once or not at all, so that a player who has a whole game keeps
// it, and plays it, whatever the servers do; and how the game directory changes shape from one
// release to the next.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>

#include "job_fixture.h"
#include "temporary.h"
#include "update/installed_release.h"
#include "update/stamp.h"

namespace {

void publish_objects(TestServer& http, const Files& files, const Signer& signer, std::uint64_t serial) {
  http.publish_objects("/game/macos", files, signer, serial);
}

const Files kFirst{{"drovask-client", "client 1"}, {"models/a.dff", "a 1"}, {"models/b.dff", "b 1"}};
const Files kSecond{{"drovask-client", "client 2"},
                    {"models/a.dff", "a 2"},
                    {"models/b.dff", "b 1"},
                    {"models/c.dff", "c 2"}};

class ReleaseJobTest : public DownloadJobTest {
 protected:
  // The first release, installed by a run of its own.
  void install_first() {
    publish_objects(http, kFirst, signer, 1);
    ASSERT_EQ(run().back(), kReady);
    ASSERT_EQ(files_below(game()), digests(kFirst));
  }
};

}  // namespace

// Whatever keeps a start from bringing the newer release, a player who has the installed one
// whole plays it: "Играть", with the reason under it. A player with nothing installed sees the
// failure. The game directory holds the installed release file for file either way, and its
// serial stays.
TEST_F(ReleaseJobTest, APlayerWithAWholeGamePlaysItWhateverTheServersDo) {
  TestServer behind;  // a mirror that still serves the first release
  behind.start();
  std::string gone;  // a port nobody listens on
  {
    TestServer stopped;
    stopped.start();
    gone = stopped.url("/game");
  }
  Signer stranger;
  std::string one_object = object_of(kSecond.at("models/c.dff"));
  struct {
    const char* name;
    std::function<void()> fault;  // on the server of the second release, once it is published
    std::string why;              // what the player reads under "Играть"
    bool fresh_fails = true;      // with nothing installed, the same start fails
  } cases[] = {
      {"one mirror of the newest release lacks an object",
       [&] {
         settings.download_url = http.url("/game") + " " + behind.url("/game");
         http.answer(one_object, {{.status = 404}});
       },
       // Asked of the other mirror too, which lacks it as well.
       "every update server failed: " + http.url("/game/macos") + ": models/c.dff: objects/" +
           sha256_hex(kSecond.at("models/c.dff")) + ".zst: The requested URL returned error: 404"},
      {"the release gone", [&] { http.answer("/game/macos/manifest.json", {{.status = 404}}); },
       "manifest.json: The requested URL returned error: 404"},
      {"every server refuses connections", [&] { settings.download_url = gone + " " + gone + "2"; },
       "Серверы обновлений недоступны\nevery update server failed: "},
      {"only an older release offered", [&] { publish_objects(http, kFirst, signer, 0); },
       "the manifest is older than the installed release (0 < 1)", false},
      {"a signature that does not match",
       [&] { http.put("/game/macos/manifest.sig", stranger.sign(manifest_json(kSecond, 2))); },
       "the manifest's signature does not match: Ed25519 verification failed"},
      {"a damaged object", [&] { http.put(one_object, zstd("c 3")); }, "models/c.dff: the file came damaged"},
      {"no room",
       [&] {
         settings.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{1}; };
       },
       "Недостаточно места на диске: нужно 1 МБ, свободно 0 МБ."},
      {"a name refused",
       [&] {
         std::string manifest = manifest_json({{"a//b", "x"}}, 2);
         http.put("/game/macos/manifest.json", manifest);
         http.put("/game/macos/manifest.sig", signer.sign(manifest));
       },
       "a bad path in the manifest: a//b"},
  };
  for (const auto& c : cases) {
    for (bool fresh : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fresh ? ", nothing installed" : ", the first release installed"));
      fs::remove_all(tmp / "home");
      settings.download_url = http.url("/game");
      settings.free_space = {};
      http.answer(one_object, {{}});
      http.answer("/game/macos/manifest.json", {{}});
      behind.publish("/game/macos", kFirst, signer, 1);
      if (!fresh) {
        ASSERT_NO_FATAL_FAILURE(install_first());
      }
      publish_objects(http, kSecond, signer, 2);
      c.fault();
      auto got = run();
      ASSERT_FALSE(got.empty());
      std::string text = got.back().text;
      if (fresh && c.fresh_fails) {
        EXPECT_EQ(got.back().kind, "Failed");
        EXPECT_TRUE(text.starts_with(c.why)) << text;
        EXPECT_EQ(files_below(game()).count("drovask-client"), 0u);
      } else if (!fresh) {
        EXPECT_EQ(got.back().kind, "Ready");
        EXPECT_TRUE(text.starts_with("Не удалось обновить: " + c.why)) << text;
        auto left = files_below(game());
        std::erase_if(left, [](const auto& e) { return is_staged(fs::path(e.first).filename().string()); });
        EXPECT_EQ(left, digests(kFirst));
        EXPECT_EQ(slurp(home() / kSerialFile), "1\n");
      }
      EXPECT_EQ(temporaries(home()), std::vector<std::string>{});
    }
  }
}

// With every server refusing connections, the player plays within a few seconds: the tries and
// their pauses as the launcher makes them, nothing shortened.
TEST_F(ReleaseJobTest, WithEveryServerRefusingThePlayerPlaysWithinTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  std::string gone;
  {
    TestServer stopped;
    stopped.start();
    gone = stopped.url("/game");
  }
  settings.download_url = gone;
  settings.timing = update::Timing{};
  auto started = std::chrono::steady_clock::now();
  auto got = run();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.back().kind, "Ready");
  EXPECT_TRUE(
      got.back().text.starts_with("Не удалось обновить: Серверы обновлений недоступны\nmanifest.json: "))
      << got.back().text;
  EXPECT_LT(took, std::chrono::seconds(10));
}

// A start that failed leaves the installed release as it was; what it verified is not
// downloaded again, and the next start lands the release whole, leaving nothing behind.
TEST_F(ReleaseJobTest, AFailedStartKeepsTheInstalledReleaseAndItsVerifiedFilesForTheNext) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  // One at a time, the largest first: the others are verified before the last fails.
  settings.parallel = 1;
  publish_objects(http, kSecond, signer, 2);
  http.answer(object_of(kSecond.at("models/c.dff")), {{.status = 503}});
  auto got = run();
  EXPECT_EQ(got.back().kind, "Ready");
  EXPECT_EQ(slurp(game() / "drovask-client"), "client 1");
  EXPECT_FALSE(fs::exists(game() / "models/c.dff"));
  EXPECT_EQ(slurp(home() / kSerialFile), "1\n");
  http.answer(object_of(kSecond.at("models/c.dff")), {{}});
  http.clear_requests();
  EXPECT_EQ(run().back(), kReady);
  std::vector<std::string> asked = kManifestOnly;
  asked.push_back(object_of(kSecond.at("models/c.dff")));
  EXPECT_EQ(http.requests(), asked);
  EXPECT_EQ(files_below(game()), digests(kSecond));
  EXPECT_EQ(slurp(home() / kSerialFile), "2\n");
  EXPECT_TRUE(update::release_file_holds(home(), kInstalledRelease,
                                         signer.sign(slurp(home() / kInstalledRelease).substr(64))));
}

// A release may change the folder's shape: a file becomes a folder and back, a folder a file;
// what the installed release listed and the new one does not leaves, with the folders left
// empty, while what the player put there stays. The player's own file or folder where the
// release puts a file or needs a folder is moved aside beside it, never overwritten nor taken.
TEST_F(ReleaseJobTest, AReleaseMayChangeTheShapeOfTheGameFolder) {
  // A name of 252 bytes, nearly all of it what follows its dot: the mark takes the place of the
  // end of the name, which keeps no extension.
  const std::string long_extension = "a." + std::string(250, 'x');
  const std::string long_moved_aside =
      long_extension.substr(0, 255 - std::string(" (мой)").size()) + " (мой)";
  struct {
    const char* name;
    Files from;
    Files player;  // put there by the player between the two releases
    Files to;
    Files after;  // what the player's things are then, where they are not where they were
  } cases[] = {
      {"a file becomes a folder",
       {{"extras", "e"}, {"k", "k"}},
       {},
       {{"extras/readme.txt", "r"}, {"k", "k"}},
       {}},
      {"a folder becomes a file",
       {{"extras/readme.txt", "r"}, {"extras/sub/deep.txt", "d"}},
       {},
       {{"extras", "e"}},
       {}},
      {"and back again", {{"extras", "e"}}, {}, {{"extras/readme.txt", "r"}}, {}},
      {"a dropped file beside the player's",
       {{"mods/a.lua", "a"}, {"mods/b.lua", "b"}},
       {{"mods/mine.lua", "mine"}},
       {{"mods/b.lua", "b"}},
       {{"mods/mine.lua", "mine"}}},
      {"a dropped folder", {{"old/x/y.txt", "y"}, {"k", "k"}}, {}, {{"k", "k"}}, {}},
      {"a dropped folder that holds the player's file",
       {{"shots/a/1.png", "1"}, {"k", "k"}},
       {{"shots/a/mine.png", "mine"}},
       {{"k", "k"}},
       {{"shots/a/mine.png", "mine"}}},
      {"the player's file where a file goes",
       {{"k", "k"}},
       {{"screens.png", "mine"}},
       {{"screens.png", "release"}, {"k", "k"}},
       {{"screens (мой).png", "mine"}}},
      {"the same, its first name taken",
       {{"k", "k"}},
       {{"models/screens.png", "mine"}, {"models/screens (мой).png", "mine too"}},
       {{"models/screens.png", "release"}, {"k", "k"}},
       {{"models/screens (мой 2).png", "mine"}, {"models/screens (мой).png", "mine too"}}},
      {"a folder with the player's file where a file goes, and a listed file changed",
       {{"extras/readme.txt", "r"}, {"k", "k"}},
       {{"extras/mine.txt", "mine"}, {"k", "changed"}},
       {{"extras", "e"}, {"k", "k"}},
       {{"extras (мой)/mine.txt", "mine"}}},
      {"the player's file at a long name where a file goes",
       {{"k", "k"}},
       {{long_extension, "mine"}},
       {{long_extension, "release"}, {"k", "k"}},
       {{long_moved_aside, "mine"}}},
      {"the player's file where a folder goes",
       {{"k", "k"}},
       {{"extras", "mine"}},
       {{"extras/readme.txt", "r"}, {"k", "k"}},
       {{"extras (мой)", "mine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "home");
    publish_objects(http, c.from, signer, 1);
    ASSERT_EQ(run().back(), kReady);
    for (const auto& [name, content] : c.player) tmp.write(game() / name, content);
    publish_objects(http, c.to, signer, 2);
    EXPECT_EQ(run().back(), kReady);
    Files expected = c.to;
    expected.insert(c.after.begin(), c.after.end());
    EXPECT_EQ(files_below(game()), digests(expected));
    // No folder is left that holds nothing.
    for (const auto& e : fs::recursive_directory_iterator(game())) {
      if (e.is_directory()) {
        EXPECT_FALSE(fs::is_empty(e.path())) << e.path();
      }
    }
  }
}

// A release pruned under a slow player: the object of a file answers 404 while the server offers
// a newer release; the start asks for the manifests once more and lands the newer one.
TEST_F(ReleaseJobTest, AReleaseThatGoesAwayMidDownloadIsFollowedToTheNewerOne) {
  ASSERT_NO_FATAL_FAILURE(install_first());
  const Files third{{"drovask-client", "client 3"}, {"models/a.dff", "a 3"}};
  publish_objects(http, kSecond, signer, 2);
  // The moment the second release's client is asked for, the publisher has moved on and pruned it.
  http.answer(object_of(kSecond.at("drovask-client")),
              {{.status = 404, .meanwhile = [&] { publish_objects(http, third, signer, 3); }}});
  auto got = run();
  EXPECT_EQ(got.back(), kReady);
  EXPECT_EQ(files_below(game()), digests(third));
  EXPECT_EQ(slurp(home() / kSerialFile), "3\n");
}

// A pass that cannot finish is undone: the files it moved go back, in reverse, the player plays
// the installed release whole, with the reason naming the file, and a later start lands the new
// one. A lock the player put on a file (Finder's "Locked"; the immutable attribute here) is
// found before anything moves; a rename the file system refuses in the middle of the pass (a
// file of another owner in a sticky folder) is met there.
TEST_F(ReleaseJobTest, APassThatCannotFinishIsUndoneAndThePlayerPlays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to lock a file and to give files to another user";
  const Files first{{"a.bin", "a 1"}, {"gone.bin", "g"}, {"models/m.bin", "m 1"}, {"models/z.bin", "z 1"}};
  const Files second{{"a.bin", "a 2"}, {"b/n.bin", "n 2"}, {"models/m.bin", "m 2"}, {"models/z.bin", "z 2"}};
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "a locked file" : "a rename refused");
    fs::remove_all(tmp / "home");
    publish_objects(http, first, signer, 1);
    ASSERT_EQ(run().back(), kReady);
    publish_objects(http, second, signer, 2);
    fs::path z = game() / "models/z.bin";
    struct stat a_before {};
    ASSERT_EQ(::stat((game() / "a.bin").c_str(), &a_before), 0);
    std::string last;
    if (locked) {
      int status = 0;
      run_command("chattr +i '" + z.string() + "'", &status);
      if (status != 0) GTEST_SKIP() << "this file system cannot make a file immutable";
      last = run().back().text;
      run_command("chattr -i '" + z.string() + "'");
    } else {
#ifdef DROVASK_THREADS_IN_CHILDREN_UNSUPPORTED
      continue;  // its child starts threads after a fork, which ThreadSanitizer cannot follow
#endif
      give_to_ordinary_user(tmp.path());
      ASSERT_EQ(::chown(z.c_str(), 0, 0), 0);
      ASSERT_EQ(::chown(z.parent_path().c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(z.parent_path().c_str(), 01777), 0);
      last = as_ordinary_user([&] { return run().back().text; });
    }
    EXPECT_TRUE(last.starts_with("Не удалось обновить: ")) << last;
    EXPECT_NE(last.find("models/z.bin"), std::string::npos) << last;
    if (locked) {
      EXPECT_NE(last.find("it is locked"), std::string::npos) << last;
    }
    auto left = files_below(game());
    std::erase_if(left, [](const auto& e) { return is_staged(fs::path(e.first).filename().string()); });
    EXPECT_EQ(left, digests(first));
    EXPECT_FALSE(fs::exists(game() / "b")) << "a folder the undone pass made";
    EXPECT_FALSE(fs::exists(home() / kSwitchJournal));
    EXPECT_EQ(slurp(home() / kSerialFile), "1\n");
    struct stat a_after {};
    ASSERT_EQ(::stat((game() / "a.bin").c_str(), &a_after), 0);
    if (locked) {
      EXPECT_EQ(update::changed_at(a_after).tv_nsec, update::changed_at(a_before).tv_nsec)
          << "a file moved before the lock was seen";
    }

    // Once the file can be moved, the next start lands the release from the files it kept.
    ASSERT_EQ(::chmod(z.parent_path().c_str(), 0755), 0);
    EXPECT_EQ(run().back(), kReady);
    EXPECT_EQ(files_below(game()), digests(second));
  }
}

// Files staged by a start whose release never landed lie in folders that the release the player
// finally takes turns into files: they are no player's files, and go with their folders.
TEST_F(ReleaseJobTest, FilesStagedForAReleaseThatNeverLandedGoWithTheirFolders) {
  const Files first{{"d/a", "d 1"}, {"e/a", "e 1"}, {"k", "k"}};
  const Files second{{"d/a", "d 2 longer"}, {"e/a", "e 2 longer"}, {"k", "k2"}};
  const Files third{{"d", "d is a file"}, {"k", "k3"}};
  publish_objects(http, first, signer, 1);
  ASSERT_EQ(run().back(), kReady);
  // One at a time, the largest first: d/a and e/a are staged before k fails.
  settings.parallel = 1;
  publish_objects(http, second, signer, 2);
  http.answer(object_of(second.at("k")), {{.status = 404}});
  ASSERT_EQ(run().back().kind, "Ready");
  publish_objects(http, third, signer, 3);
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(files_below(game()), digests(third));
  EXPECT_FALSE(fs::exists(game() / "e"));
}

// A lock the player put where the pass must work is found before anything moves, and named: a
// file locked in a folder that the release turns into a file, and a locked folder below which the
// release needs a new one (locked after an earlier start staged the files).
TEST_F(ReleaseJobTest, ALockInThePassesWayIsFoundBeforeAnythingMoves) {
  struct {
    const char* name;
    Files from, to;
    std::string locked;  // below the game folder
  } cases[] = {
      {"a locked file in a folder that becomes a file",
       {{"a.bin", "a 1"}, {"extras/readme.txt", "r"}},
       {{"a.bin", "a 2"}, {"extras", "e"}},
       "extras/readme.txt"},
      {"a locked folder that needs a new folder",
       {{"a.bin", "a 1"}, {"m/x", "x"}},
       {{"a.bin", "a 2"}, {"m/n/y", "y"}, {"m/x", "x"}, {"z.bin", "z"}},
       "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "home");
    publish_objects(http, c.from, signer, 1);
    ASSERT_EQ(run().back(), kReady);
    // An earlier start staged every file but the last.
    settings.parallel = 1;
    publish_objects(http, c.to, signer, 2);
    http.answer(object_of(c.to.rbegin()->second), {{.status = 404}});
    ASSERT_EQ(run().back().kind, "Ready");
    http.answer(object_of(c.to.rbegin()->second), {{}});
    fs::path locked = game() / c.locked;
    int status = 0;
    run_command("chattr +i '" + locked.string() + "'", &status);
    if (status != 0) GTEST_SKIP() << "this file system or user cannot make a file immutable";
    struct stat before {};
    ASSERT_EQ(::stat((game() / "a.bin").c_str(), &before), 0);
    auto last = run().back().text;
    run_command("chattr -i '" + locked.string() + "'");
    EXPECT_TRUE(last.starts_with("Не удалось обновить: ")) << last;
    EXPECT_NE(last.find(c.locked + ": it is locked"), std::string::npos) << last;
    struct stat after {};
    ASSERT_EQ(::stat((game() / "a.bin").c_str(), &after), 0);
    EXPECT_EQ(update::changed_at(after).tv_nsec, update::changed_at(before).tv_nsec) << "a file moved";
    EXPECT_EQ(run().back(), kReady);
    EXPECT_EQ(files_below(game()), digests(c.to));
  }
}
