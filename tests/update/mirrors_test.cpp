// Several update servers: three real servers on 127.0.0.1 that hold the same release, one of them
// stopping in the middle of a file, missing a file, or offering an older release.
#include "mirrors.h"

#include <gtest/gtest.h>

#include <thread>

#include "server.h"
#include "support.h"

namespace {

struct Quiet final : Watcher {
  std::vector<std::pair<size_t, size_t>> moves;
  void moved(size_t i, size_t server) override { moves.emplace_back(i, server); }
};

class MirrorsTest : public ::testing::Test {
 protected:
  MirrorsTest() {
    for (int i = 0; i < 4; ++i) files["models/part" + std::to_string(i) + ".dff"] = noise(200000, i);
  }

  // Publishes `files` as release `serial` on server `s` and starts it when it is not yet.
  void publish(size_t s, std::uint64_t serial) { servers[s].publish("/game/macos", files, signer, serial); }
  void start_all() {
    for (auto& s : servers) s.start();
  }
  std::vector<std::string> bases() {
    std::vector<std::string> out;
    for (auto& s : servers) out.push_back(s.url("/game/macos"));
    return out;
  }
  std::vector<Step> wanted() {
    std::vector<Step> out;
    for (const auto& [name, content] : files) out.push_back({name});
    return out;
  }
  void expect_installed() {
    for (const auto& [name, content] : files) EXPECT_EQ(slurp(game / name), content) << name;
    EXPECT_EQ(temporaries(game.path()), std::vector<std::string>{});
  }
  // The paths server `s` was asked for below the release.
  std::vector<std::string> asked(size_t s) {
    std::vector<std::string> out;
    for (const auto& path : servers[s].requests())
      out.push_back(path.substr(std::string("/game/macos/").size()));
    return out;
  }

  Signer signer;
  std::map<std::string, std::string> files;
  TestServer servers[3];
  TempDir game, kept;
};

}  // namespace

TEST(MirrorOrder, TheServerOfTheManifestFirstThenByPreferenceLessThoseLeftOut) {
  Mirrors m({"a", "b", "c"});
  EXPECT_EQ(m.next(1, {false, false, false}), 1u);
  EXPECT_EQ(m.next(1, {false, true, false}), 0u);
  EXPECT_EQ(m.next(1, {true, true, false}), 2u);
  EXPECT_EQ(m.next(1, {true, true, true}), std::nullopt);
  m.failed(0, false);
  m.failed(0, false);
  EXPECT_FALSE(m.left_out(0));
  m.failed(0, false);
  EXPECT_TRUE(m.left_out(0));
  m.failed(2, true);  // unreachable: out at once
  EXPECT_TRUE(m.left_out(2));
  EXPECT_EQ(m.next(1, {false, true, false}), std::nullopt);
  for (int i = 0; i < 5; ++i) m.failed(1, true);
  EXPECT_FALSE(m.left_out(1)) << "the last server left is never left out";
  Mirrors only({"a"});
  for (int i = 0; i < 5; ++i) only.failed(0, true);
  EXPECT_FALSE(only.left_out(0)) << "the only server is never left out";
}

TEST_F(MirrorsTest, TheFirstStoppingInTheMiddleOfAFileLeavesTheRestToTheNext) {
  for (size_t s = 0; s < 3; ++s) publish(s, 4);
  // The first server stops while it sends part1: the body breaks off, and nothing answers after.
  std::string part1 = "/game/macos/files/models/part1.dff.zst";
  std::thread stopper;
  servers[0].answer(part1, {{.rate = 400000, .meanwhile = [&] {
                               stopper = std::thread([&] {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(150));
                                 servers[0].raw().stop();
                               });
                             }}});
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  auto r = server.fetch_all(*m, wanted(), game.path(), quiet, 1);
  stopper.join();
  ASSERT_TRUE(r) << r.error().text();
  expect_installed();
  std::uint64_t broke_at = servers[0].sent(part1);
  ASSERT_GT(broke_at, 0u);
  ASSERT_LT(broke_at, zstd(files["models/part1.dff"]).size());
  // The rest of part1 came from the second server, resumed where the first broke off, and so
  // did the files after it.
  auto second = servers[1].log();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].path, part1);
  EXPECT_EQ(second[0].range, "bytes=" + std::to_string(broke_at) + "-");
  EXPECT_EQ(asked(1), (std::vector<std::string>{"files/models/part1.dff.zst", "files/models/part2.dff.zst",
                                                "files/models/part3.dff.zst"}));
  EXPECT_TRUE(servers[2].requests().empty());
}

TEST_F(MirrorsTest, AFileMissingOnOneServerComesFromTheNext) {
  for (size_t s = 0; s < 3; ++s) publish(s, 4);
  servers[0].answer("/game/macos/files/models/part2.dff.zst", {{.status = 404}});
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet));
  expect_installed();
  EXPECT_EQ(asked(1), std::vector<std::string>{"files/models/part2.dff.zst"});
  EXPECT_EQ(quiet.moves, (std::vector<std::pair<size_t, size_t>>{{2, 1}}));
  EXPECT_TRUE(servers[2].requests().empty());
}

TEST_F(MirrorsTest, AFileDamagedOnEveryServerFailsWithTheLastError) {
  for (size_t s = 0; s < 3; ++s) {
    publish(s, 4);
    servers[s].put("/game/macos/files/models/part0.dff.zst", zstd(noise(200000, 77)));
  }
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m);
  Quiet quiet;
  auto r = server.fetch_all(*m, wanted(), game.path(), quiet, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "models/part0.dff: the file came damaged");
  // Each server was asked for it once: a damaged file is not asked again of the same server.
  EXPECT_EQ(asked(0),
            (std::vector<std::string>{"manifest.json", "manifest.sig", "files/models/part0.dff.zst"}));
  for (size_t s : {1, 2}) EXPECT_EQ(asked(s), std::vector<std::string>{"files/models/part0.dff.zst"}) << s;
}

TEST_F(MirrorsTest, AnOlderReleaseOnTheFirstIsPassedOver) {
  auto newer = files;
  files["models/part0.dff"] = "the content of an older release";
  publish(0, 3);
  files = newer;
  publish(1, 5);
  publish(2, 5);
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key(), 5);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->serial, 5u);
  Quiet quiet;
  ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet));
  expect_installed();
  EXPECT_EQ(asked(0), (std::vector<std::string>{"manifest.json", "manifest.sig"}));
  EXPECT_EQ(asked(1).size(), 2 + files.size());
  EXPECT_TRUE(servers[2].requests().empty());

  // Only when every server offers an older release is it refused, as with one server.
  publish(1, 4);
  publish(2, 3);
  Server again(bases(), {}, kept.path(), kQuick);
  auto refused = again.manifest(signer.key(), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the manifest is older than the installed release (3 < 5)");
}

TEST_F(MirrorsTest, AManifestSignedByAnotherKeyIsPassedOver) {
  Signer stranger;
  servers[0].publish("/game/macos", files, stranger, 9);
  publish(1, 4);
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->serial, 4u);
}

TEST_F(MirrorsTest, AServerWhoseTlsFailsIsLeftOutAtOnce) {
  TempDir certs;
  auto [cert, key] = make_certificate(certs.path(), "untrusted");
  TestServer untrusted(cert, key);
  untrusted.start();
  publish(1, 4);
  start_all();
  Server server({untrusted.url("/game/macos"), servers[1].url("/game/macos")}, {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet));
  expect_installed();
}

// Every server overloaded for a moment: each answers each file once with 503. The files come
// after their pause, as from a single server; no server is left out to leave none to ask.
TEST_F(MirrorsTest, AnOverloadOfEveryServerAtOnceIsWaitedOut) {
  for (size_t s = 0; s < 2; ++s) {
    publish(s, 4);
    for (const auto& [name, content] : files)
      servers[s].answer("/game/macos/files/" + name + ".zst", {{.status = 503, .retry_after = 1}, {}});
  }
  start_all();
  Server server({servers[0].url("/game/macos"), servers[1].url("/game/macos")}, {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  auto r = server.fetch_all(*m, wanted(), game.path(), quiet);
  ASSERT_TRUE(r) << r.error().text();
  expect_installed();
}
