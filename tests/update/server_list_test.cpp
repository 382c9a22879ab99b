// Several update servers: three real servers on 127.0.0.1 that hold the same release, one of them
// stopping in the middle of a file, missing a file, or offering an older release.
#include "update/server_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "log.h"
#include "support.h"
#include "update/server.h"

using update::Manifest;
using update::Server;
using update::ServerList;
using update::Step;
using update::Timing;

namespace {

struct Quiet final : update::Watcher {
  std::vector<std::pair<size_t, size_t>> moves;
  void moved(size_t i, size_t server) override { moves.emplace_back(i, server); }
};

class UpdateServersTest : public ::testing::Test {
 protected:
  UpdateServersTest() {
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
  // The files server `s` was asked for below the release, in order, less the manifest's two,
  // which every server is asked for.
  std::vector<std::string> asked(size_t s) {
    std::vector<std::string> out;
    for (const auto& path : servers[s].requests()) {
      std::string below = path.substr(std::string("/game/macos/").size());
      if (below != "manifest.json" && below != "manifest.sig") out.push_back(below);
    }
    return out;
  }
  std::vector<Logged> file_log(size_t s) {
    std::vector<Logged> out;
    for (auto& each : servers[s].log())
      if (each.path.find("/files/") != std::string::npos) out.push_back(each);
    return out;
  }

  Signer signer;
  std::map<std::string, std::string> files;
  TestServer servers[3];
  TempDir game, kept;
};

}  // namespace

TEST(ServerListOrder, ServersOfTheReleaseByPreferenceThenThoseLeftOutAsALastResort) {
  ServerList m({"a", "b", "c"});
  EXPECT_EQ(m.next({false, false, false}), 0u);
  EXPECT_EQ(m.next({true, false, false}), 1u);
  m.serving({true, false, true});  // b serves another release
  EXPECT_EQ(m.next({true, false, false}), 2u);
  EXPECT_EQ(m.next({true, false, true}), std::nullopt);
  // Files failed for reasons that may pass: out at the third.
  EXPECT_FALSE(m.failed(0, false));
  EXPECT_FALSE(m.failed(0, false));
  EXPECT_TRUE(m.failed(0, false));
  EXPECT_TRUE(m.left_out(0));
  EXPECT_FALSE(m.failed(0, true)) << "left out once";
  EXPECT_EQ(m.next({false, false, false}), 2u);
  EXPECT_TRUE(m.failed(2, true)) << "broken: out at once";
  EXPECT_EQ(m.next({false, false, false}), 0u) << "every server left out: the most preferred";
  EXPECT_EQ(m.next({true, false, false}), 2u);
  EXPECT_EQ(m.next({true, true, true}), std::nullopt);
}

TEST_F(UpdateServersTest, TheFirstStoppingInTheMiddleOfAFileLeavesTheRestToTheNext) {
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
  // The rest of part1 came from the second server, resumed where the first broke off. The files
  // after it came from the servers still up, each once: which of the two takes each is the
  // rates' choice (an untried server counts as good as the best rate seen).
  auto second = file_log(1);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(second[0].path, part1);
  EXPECT_EQ(second[0].range, "bytes=" + std::to_string(broke_at) + "-");
  std::vector<std::string> rest = asked(1);
  for (std::string& path : asked(2)) rest.push_back(std::move(path));
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"files/models/part1.dff.zst", "files/models/part2.dff.zst",
                                            "files/models/part3.dff.zst"}));
}

TEST_F(UpdateServersTest, AFileMissingOnOneServerComesFromTheNext) {
  for (size_t s = 0; s < 3; ++s) publish(s, 4);
  servers[0].answer("/game/macos/files/models/part2.dff.zst", {{.status = 404}});
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  // One at a time: each file goes to the most preferred server that has not failed.
  ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet, 1));
  expect_installed();
  // The first server, lacking a file of the release, is left out: the file comes from the next,
  // and the rest from the others.
  EXPECT_EQ(asked(0), (std::vector<std::string>{"files/models/part0.dff.zst", "files/models/part1.dff.zst",
                                                "files/models/part2.dff.zst"}));
  ASSERT_FALSE(asked(1).empty());
  EXPECT_EQ(asked(1).front(), "files/models/part2.dff.zst");
  EXPECT_EQ(quiet.moves, (std::vector<std::pair<size_t, size_t>>{{2, 1}}));
  EXPECT_EQ(asked(1).size() + asked(2).size(), 2u);
}

TEST_F(UpdateServersTest, AFileDamagedOnEveryServerFailsWithEachServersError) {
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
  std::string each;
  for (size_t s = 0; s < 3; ++s)
    each += (s ? "; " : "") + servers[s].url("/game/macos") + ": models/part0.dff: the file came damaged";
  EXPECT_EQ(r.error().text(), "every update server failed: " + each);
  // Each server was asked for it once: a damaged file is not asked again of the same server.
  for (size_t s : {0, 1, 2}) EXPECT_EQ(asked(s), std::vector<std::string>{"files/models/part0.dff.zst"}) << s;
}

TEST_F(UpdateServersTest, AnOlderReleaseOnTheFirstIsPassedOver) {
  auto newer = files;
  files["models/part0.dff"] = "the content of an older release";
  publish(0, 3);
  files = newer;
  publish(1, 5);
  publish(2, 5);
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  TempDir logs;
  ASSERT_EQ(open_log(logs.path(), {}), LogOpened::Fresh);
  auto m = server.manifest(signer.key(), 5);
  close_log();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->serial, 5u);
  EXPECT_NE(slurp(logs / "launcher.log")
                .find("manifest from " + servers[1].url("/game/macos") + ": serial 5, 4 files; " +
                      servers[0].url("/game/macos") +
                      ": the manifest is older than the installed release (3 < 5); " +
                      servers[2].url("/game/macos") + ": serial 5"),
            std::string::npos)
      << slurp(logs / "launcher.log");
  Quiet quiet;
  ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet));
  expect_installed();
  // The two servers of the release share its files; the one behind is asked for none.
  EXPECT_TRUE(asked(0).empty());
  EXPECT_EQ(asked(1).size() + asked(2).size(), files.size());

  // Only when every server offers an older release is it refused, as with one server.
  publish(1, 4);
  publish(2, 3);
  Server again(bases(), {}, kept.path(), kQuick);
  auto refused = again.manifest(signer.key(), 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the manifest is older than the installed release (3 < 5)");
}

TEST_F(UpdateServersTest, AManifestSignedByAnotherKeyIsPassedOver) {
  Signer stranger;
  servers[0].publish("/game/macos", files, stranger, 9);
  publish(1, 4);
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->serial, 4u);
}

TEST_F(UpdateServersTest, AServerWhoseTlsFailsIsLeftOutAtOnce) {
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
TEST_F(UpdateServersTest, AnOverloadOfEveryServerAtOnceIsWaitedOut) {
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

namespace {

// Two releases of the same six files, every file changed between them: a file of one release
// served for the other is damaged.
struct Releases {
  std::map<std::string, std::string> older, newer;
  Releases() {
    for (unsigned i = 0; i < 6; ++i) {
      std::string name = "models/f" + std::to_string(i) + ".dff";
      older[name] = noise(60000, i);
      newer[name] = noise(60000, 100 + i);
    }
  }
};

constexpr std::uint64_t kOlder = 2, kNewer = 3;

// Servers that disagree, as a new player meets them: each case sets the servers up (most
// preferred first) and names the serial each serves, and the player must end with the newest
// release that a server gave in time, whole, its files asked only of servers that serve it.
struct Disagreement {
  const char* name;
  std::function<void(std::vector<std::unique_ptr<TestServer>>&, const Signer&, const Releases&)> setup;
  std::vector<std::uint64_t> serves;  // the serial each server offers
  std::uint64_t installed;            // what the player ends with
  Timing timing = kQuick;
};

}  // namespace

TEST(UpdateServersDisagree, ThePlayerEndsWithTheNewestReleaseGivenInTime) {
  const Releases releases;
  const std::string kRelease = "/game/macos";
  auto file = [&](const std::string& name) { return kRelease + "/files/" + name + ".zst"; };
  Timing patient = kQuick;
  patient.republish_pause = std::chrono::seconds(2);
  patient.manifest_grace = std::chrono::seconds(5);
  Disagreement cases[] = {
      {"the preferred resets three connections once while the other lags a release behind",
       [&](auto& s, const Signer& signer, const Releases& r) {
         s[0]->publish(kRelease, r.newer, signer, kNewer);
         for (std::string name : {"models/f0.dff", "models/f1.dff", "models/f2.dff"})
           s[0]->answer(file(name), {{.cut_after = 1000}, {}});
         s[1]->publish(kRelease, r.older, signer, kOlder);
       },
       {kNewer, kOlder},
       kNewer},
      {"the preferred offers an older signed release",
       [&](auto& s, const Signer& signer, const Releases& r) {
         s[0]->publish(kRelease, r.older, signer, kOlder);
         s[1]->publish(kRelease, r.newer, signer, kNewer);
       },
       {kOlder, kNewer},
       kNewer},
      {"the preferred trickles a large manifest",
       [&](auto& s, const Signer& signer, const Releases& r) {
         auto large = r.newer;
         for (int i = 0; i < 2000; ++i) large["pad/" + std::to_string(i)] = "p";
         s[0]->publish(kRelease, large, signer, kNewer);
         s[0]->answer(kRelease + "/manifest.json", {{.rate = 1500}});
         s[1]->publish(kRelease, r.older, signer, kOlder);
       },
       {kNewer, kOlder},
       kOlder},
      {"the preferred has put up its new manifest but not yet its signature",
       [&](auto& s, const Signer& signer, const Releases& r) {
         s[0]->publish(kRelease, r.newer, signer, kNewer);
         TestServer* first = s[0].get();
         std::string later = signer.sign(manifest_json(r.newer, kNewer));
         first->put(kRelease + "/manifest.sig", signer.sign(manifest_json(r.older, kOlder)));
         first->answer(kRelease + "/manifest.sig",
                       {{.meanwhile =
                             [first, later, kRelease] {
                               std::thread([=] {
                                 std::this_thread::sleep_for(std::chrono::seconds(1));
                                 first->put(kRelease + "/manifest.sig", later);
                               }).detach();
                             }},
                        {}});
         s[1]->publish(kRelease, r.older, signer, kOlder);
       },
       {kNewer, kOlder},
       kNewer,
       patient},
      {"the preferred cuts one answer short while the other is down",
       [&](auto& s, const Signer& signer, const Releases& r) {
         s[0]->publish(kRelease, r.newer, signer, kNewer);
         s[0]->answer(file("models/f3.dff"), {{.cut_after = 5000}, {}});
         s[1]->raw().stop();
       },
       {kNewer, 0},
       kNewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Signer signer;
    std::vector<std::unique_ptr<TestServer>> servers;
    for (size_t i = 0; i < c.serves.size(); ++i) servers.push_back(std::make_unique<TestServer>());
    for (auto& s : servers) s->start();
    c.setup(servers, signer, releases);
    std::vector<std::string> bases;
    for (auto& s : servers) bases.push_back(s->url(kRelease));
    TempDir game, kept;

    Server server(bases, {}, kept.path(), c.timing);
    auto m = server.manifest(signer.key());
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->serial, c.installed);
    std::vector<Step> steps;
    for (const auto& [name, entry] : m->files) steps.push_back({name});
    Quiet quiet;
    auto r = server.fetch_all(*m, steps, game.path(), quiet);
    ASSERT_TRUE(r) << r.error().text();
    const auto& release = c.installed == kNewer ? releases.newer : releases.older;
    for (const auto& [name, content] : release) EXPECT_EQ(slurp(game / name), content) << name;
    EXPECT_EQ(temporaries(game.path()), std::vector<std::string>{});
    // A server that offers another release is never asked for this one's files.
    for (size_t s = 0; s < servers.size(); ++s) {
      if (c.serves[s] == c.installed) continue;
      for (const auto& path : servers[s]->requests())
        EXPECT_EQ(path.find("/files/"), std::string::npos) << "server " << s << " asked for " << path;
    }
  }
}

// The first file's server lacks it and is left out; the second file then fails at the other
// server too, and the server left out is asked for it before the job would fail.
TEST_F(UpdateServersTest, AFileEveryOtherServerFailsIsAskedOfOneLeftOut) {
  for (size_t s = 0; s < 2; ++s) publish(s, 4);
  servers[0].answer("/game/macos/files/models/part0.dff.zst", {{.status = 404}});
  servers[1].answer("/game/macos/files/models/part1.dff.zst", {{.status = 404}});
  start_all();
  Server server({servers[0].url("/game/macos"), servers[1].url("/game/macos")}, {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  TempDir logs;
  ASSERT_EQ(open_log(logs.path(), {}), LogOpened::Fresh);
  auto r = server.fetch_all(*m, wanted(), game.path(), quiet, 1);
  close_log();
  ASSERT_TRUE(r) << r.error().text();
  expect_installed();
  std::string log = slurp(logs / "launcher.log");
  for (size_t s : {0, 1})
    EXPECT_NE(log.find("update server " + servers[s].url("/game/macos") +
                       " left out for this start: lacks the file: files/models/part" + std::to_string(s) +
                       ".dff.zst: The requested URL returned error: 404"),
              std::string::npos)
        << log;
  // Both left out, the most preferred is asked for what is left.
  EXPECT_EQ(asked(0), (std::vector<std::string>{"files/models/part0.dff.zst", "files/models/part1.dff.zst",
                                                "files/models/part2.dff.zst", "files/models/part3.dff.zst"}));
  EXPECT_EQ(asked(1), (std::vector<std::string>{"files/models/part0.dff.zst", "files/models/part1.dff.zst"}));
}

// Of exactly two servers, a file that fails at the first comes from the second.
TEST_F(UpdateServersTest, OfTwoServersAFileThatFailsAtTheFirstComesFromTheSecond) {
  for (size_t s = 0; s < 2; ++s) publish(s, 4);
  servers[0].answer("/game/macos/files/models/part3.dff.zst", {{.status = 500}});
  start_all();
  Server server({servers[0].url("/game/macos"), servers[1].url("/game/macos")}, {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet, 1));
  expect_installed();
  EXPECT_EQ(asked(1), std::vector<std::string>{"files/models/part3.dff.zst"});
}

// A start with nothing new: each server answers the manifest and its signature with 304, and
// the kept copies make the same release.
TEST_F(UpdateServersTest, AStartWithNothingNewCostsEachServerTwoAnswers304) {
  for (size_t s = 0; s < 3; ++s) publish(s, 4);
  start_all();
  std::optional<Manifest> first;
  {
    Server server(bases(), {}, kept.path(), kQuick);
    auto m = server.manifest(signer.key());
    ASSERT_TRUE(m) << m.error().text();
    first = *m;
  }
  for (auto& s : servers) s.clear_requests();
  Server again(bases(), {}, kept.path(), kQuick);
  auto m = again.manifest(signer.key(), 4);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->files, first->files);
  for (size_t s = 0; s < 3; ++s) {
    auto log = servers[s].log();
    ASSERT_EQ(log.size(), 2u) << s;
    for (const auto& each : log) {
      EXPECT_EQ(each.status, 304) << s << " " << each.path;
      EXPECT_EQ(each.sent, 0u) << s << " " << each.path;
    }
  }
  // A new release on one server is seen at once, the others still answering 304.
  publish(2, 5);
  Server later(bases(), {}, kept.path(), kQuick);
  auto newer = later.manifest(signer.key(), 4);
  ASSERT_TRUE(newer) << newer.error().text();
  EXPECT_EQ(newer->serial, 5u);
}

namespace {

// Three mirrors that publish as the publisher does, each file's object named by its digest.
class MirrorsTest : public UpdateServersTest {
 protected:
  void publish_objects(size_t s, const std::map<std::string, std::string>& release, std::uint64_t serial) {
    servers[s].publish_objects("/game/macos", release, signer, serial);
  }
  std::string object_of(const std::string& content) { return TestServer::object_of("/game/macos", content); }
  // The quick timing, with a slow window short enough for a test and a stall it never reaches.
  static Timing watching_for_slow() {
    Timing timing = kQuick;
    timing.stall = std::chrono::seconds(5);
    timing.slow_window = std::chrono::seconds(2);
    return timing;
  }
};

}  // namespace

// The newest release's mirror lacks the object of one of its files, or serves it damaged, while
// mirrors of older releases hold that very object: it comes from them, its digest deciding.
TEST_F(MirrorsTest, AnObjectIsHadFromWhoeverHoldsIt) {
  auto older = files;
  older["models/part0.dff"] = "an older content";
  const std::string wanted_object = object_of(files["models/part3.dff"]);
  struct {
    const char* name;
    Answer fault;
  } cases[] = {{"lacks it", {.status = 404}}, {"serves it damaged", {}}};
  start_all();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into;
    publish_objects(0, files, 7);
    publish_objects(1, older, 6);
    publish_objects(2, older, 5);
    servers[0].answer(wanted_object, {c.fault});
    if (c.fault.status == 200) servers[0].put(wanted_object, zstd("other bytes"));
    Server server(bases(), {}, kept.path(), kQuick);
    auto m = server.manifest(signer.key());
    ASSERT_TRUE(m) << m.error().text();
    ASSERT_EQ(m->serial, 7u);
    Quiet quiet;
    auto r = server.fetch_all(*m, wanted(), into.path(), quiet);
    ASSERT_TRUE(r) << r.error().text();
    for (const auto& [name, content] : files) EXPECT_EQ(slurp(into / name), content) << name;
    size_t elsewhere = 0;
    for (size_t s : {1, 2})
      for (const auto& path : servers[s].requests()) elsewhere += path == wanted_object;
    EXPECT_EQ(elsewhere, 1u);
    for (auto& s : servers) s.clear_requests();
  }
}

// A preferred mirror that sends 700 bytes a second on each connection, beside a fast one: it is
// left out as slow, its transfers go on at the fast one from the bytes had, which does most.
TEST_F(MirrorsTest, ASlowPreferredMirrorGivesWayToAFastOne) {
  files.clear();
  for (int i = 0; i < 30; ++i) files["models/m" + std::to_string(i) + ".dff"] = noise(20000, i);
  publish_objects(0, files, 4);
  publish_objects(1, files, 4);
  for (const auto& [name, content] : files) servers[0].answer(object_of(content), {{.rate = 700}});
  start_all();
  Server server(bases(), {}, kept.path(), watching_for_slow());
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  auto started = std::chrono::steady_clock::now();
  std::string log = logged([&] { ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet)); });
  expect_installed();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_GT(asked(1).size(), 2 * asked(0).size());
  EXPECT_NE(log.find("update server " + servers[0].url("/game/macos") + " left out for this start: slow: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("update server " + servers[1].url("/game/macos") + " gave "), std::string::npos) << log;
}

// A mirror that goes slow halfway through a large file: the rest comes from another, by range,
// and the file is right.
TEST_F(MirrorsTest, AMirrorThatGoesSlowMidFileLeavesTheRestToAnother) {
  files.clear();
  files["models/large.img"] = noise(6 << 20, 9);
  for (int i = 0; i < 12; ++i) files["models/m" + std::to_string(i) + ".dff"] = noise(300000, i);
  publish_objects(0, files, 4);
  publish_objects(1, files, 4);
  const std::string large = object_of(files["models/large.img"]);
  servers[0].answer(large, {{.rate = 4000, .rate_from = 2 << 20}});
  // The small files come at a rate the other server is seen to keep.
  for (const auto& [name, content] : files)
    if (name != "models/large.img") servers[1].answer(object_of(content), {{.rate = 2 << 20}});
  start_all();
  Server server(bases(), {}, kept.path(), watching_for_slow());
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet));
  expect_installed();
  // The rest was asked of the other mirror from past where the first went slow.
  std::uint64_t resumed_at = 0;
  for (const auto& each : servers[1].log())
    if (each.path == large && each.range.starts_with("bytes="))
      resumed_at = std::stoull(each.range.substr(6));
  EXPECT_GE(resumed_at, std::uint64_t{2} << 20);
  EXPECT_LE(resumed_at, servers[0].sent(large));
}

// The last large file runs on a mirror that sends each connection 512 KB a second, beside two
// files of 3 MB, while the other mirror, 2.5 MB a second over its link, has nothing left to do:
// it takes the large file over from the bytes had. The mirror is not slow (its three connections
// bring 1.5 MB a second, more than a quarter of 2.5), while the large file's share of it is a
// fifth of what the idle one offers: both rules hold by more than twice their bounds. The files
// of 3 MB are still under way then, and have less left than a hand-over is worth. The large one
// stays under the size that comes in ranges: a range never has enough left to be handed over.
TEST_F(MirrorsTest, TheLastLargeFileGoesOnAtAMirrorWithNothingToDo) {
  files.clear();
  // While no rate is known the first task goes to the preferred mirror and the others take
  // turns: the large file and the two others of 3 MB go to the first, those of 800 KB to the other.
  files["models/0.img"] = noise(7 << 20, 1);
  for (int i = 1; i < 6; ++i)
    files["models/" + std::to_string(i) + ".dff"] = noise(i % 2 ? 800000 : 3000000, i);
  publish_objects(0, files, 4);
  publish_objects(1, files, 4);
  for (const auto& [name, content] : files) servers[0].answer(object_of(content), {{.rate = 512000}});
  servers[1].limit_rate(2500000);
  start_all();
  Timing timing = watching_for_slow();
  timing.slow_window = std::chrono::seconds(1);
  Server server(bases(), {}, kept.path(), timing);
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  Quiet quiet;
  std::string log = logged([&] { ASSERT_TRUE(server.fetch_all(*m, wanted(), game.path(), quiet)); });
  expect_installed();
  EXPECT_NE(log.find("download models/0.img, whole goes on at " + servers[1].url("/game/macos") +
                     ", which has nothing to do\n"),
            std::string::npos)
      << log;
  // The idle mirror was asked for the rest alone, from where the bytes kept of the first end.
  const std::string large = object_of(files["models/0.img"]);
  const std::uint64_t packed = m->files.at("models/0.img").packed;
  std::vector<Logged> first, second;
  for (const auto& each : servers[0].log())
    if (each.path == large) first.push_back(each);
  for (const auto& each : servers[1].log())
    if (each.path == large) second.push_back(each);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].range, "");
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second[0].range.starts_with("bytes=")) << second[0].range;
  std::uint64_t resumed_at = std::stoull(second[0].range.substr(6));
  EXPECT_GT(resumed_at, 0u);
  EXPECT_LE(resumed_at, first[0].sent);
  EXPECT_EQ(second[0].sent, packed - resumed_at);
}

// A whole answer that came as announced and decodes short of the file is damaged, whatever the
// server does with a request for the rest: the other mirror is asked for it; with one mirror,
// the file fails as damaged.
TEST_F(MirrorsTest, AWholeAnswerThatDecodesShortIsDamaged) {
  const std::string name = "models/part2.dff", content = files[name];
  struct {
    const char* name;
    bool ranges;  // false: the server answers a range with the whole object again
    size_t mirrors;
  } cases[] = {
      {"a 416 to the rest", true, 2},
      {"the whole object again", false, 2},
      {"one mirror, a 416", true, 1},
      {"one mirror, the whole object again", false, 1},
  };
  start_all();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir into, kept_here;
    for (size_t s = 0; s < c.mirrors; ++s) publish_objects(s, files, 4);
    servers[0].put(object_of(content), zstd(content.substr(0, content.size() - 20)));
    servers[0].answer(object_of(content), {{.ranges = c.ranges}});
    auto all = bases();
    std::vector<std::string> mirrors(all.begin(), all.begin() + static_cast<long>(c.mirrors));
    Server server(mirrors, {}, kept_here.path(), kQuick);
    auto m = server.manifest(signer.key());
    ASSERT_TRUE(m) << m.error().text();
    Quiet quiet;
    auto r = server.fetch_all(*m, wanted(), into.path(), quiet, 1);
    if (c.mirrors == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), name + ": the file came damaged");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(slurp(into / name), content);
    }
    size_t asked_of_first = 0;
    for (const auto& path : servers[0].requests()) asked_of_first += path == object_of(content);
    EXPECT_EQ(asked_of_first, 2u);
    for (auto& s : servers) s.clear_requests();
  }
}

// What the log says of mirrors: one that refuses connections is named as refused; two that give
// different manifests under one serial are both named, with both manifests' digests, and the
// most preferred one's is taken.
TEST_F(MirrorsTest, TheLogTellsARefusedMirrorAndTwoThatForkASerial) {
  std::string gone;
  {
    TestServer stopped;
    stopped.start();
    gone = stopped.url("/game/macos");
  }
  auto forked = files;
  forked["models/part0.dff"] = "another content under the same serial";
  publish_objects(0, files, 5);
  publish_objects(1, forked, 5);
  start_all();
  // The refused mirror still waits for its next try when the others have answered.
  Timing timing = kQuick;
  timing.retry_delays = {std::chrono::seconds(3), std::chrono::seconds(3)};
  Server server({gone, servers[0].url("/game/macos"), servers[1].url("/game/macos")}, {}, kept.path(),
                timing);
  std::optional<Manifest> m;
  std::string log = logged([&] {
    auto got = server.manifest(signer.key());
    ASSERT_TRUE(got) << got.error().text();
    m = std::move(*got);
  });
  ASSERT_TRUE(m);
  EXPECT_EQ(m->files.at("models/part0.dff").sha256, sha256_hex(files["models/part0.dff"]));
  EXPECT_NE(log.find("; " + gone + ": passed over, refused: manifest.json: "), std::string::npos) << log;
  EXPECT_NE(log.find("update servers " + servers[0].url("/game/macos") + " and " +
                     servers[1].url("/game/macos") + " give different manifests under serial 5: "),
            std::string::npos)
      << log;
}

// Three mirrors that each send a gzip bomb for manifest.json: each is refused at its limit, and
// the bodies wait on disk as they come, not in memory (bench/run mirrors weighs it).
TEST_F(MirrorsTest, GzipBombsForTheManifestFromThreeMirrorsAreRefused) {
  std::string bomb = gzip(std::string(1 << 20, ' '), 80);
  for (size_t s = 0; s < 3; ++s) {
    publish_objects(s, files, 4);
    servers[s].put("/game/macos/manifest.json", bomb);
    servers[s].answer("/game/macos/manifest.json", {{.encoding = "gzip"}});
  }
  start_all();
  Server server(bases(), {}, kept.path(), kQuick);
  auto m = server.manifest(signer.key());
  ASSERT_FALSE(m);
  for (size_t s = 0; s < 3; ++s)
    EXPECT_NE(m.error().text().find(servers[s].url("/game/macos") + ": manifest.json: longer than 64 MiB"),
              std::string::npos)
        << m.error().text();
  EXPECT_EQ(temporaries(kept.path()), std::vector<std::string>{});
}
