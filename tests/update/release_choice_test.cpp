// Each server's last manifest, kept in the launcher home: a copy that cannot be used as it
// stands counts as none, is never read through a link, and is written anew; a copy the server
// confirms is checked again all the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>

#include "log.h"
#include "support.h"
#include "update/server.h"

using update::Manifest;
using update::Server;

namespace {

class KeptCopyTest : public ::testing::Test {
 protected:
  KeptCopyTest() {
    http.publish("/game/macos", {{"x", "the release"}}, signer, 3);
    http.start();
  }

  Result<Manifest> ask() {
    return Server(http.url("/game/macos"), {}, kept.path(), kQuick).manifest(signer.key());
  }

  // The server's kept copy of `extension` (".json" or ".sig").
  fs::path copy(const std::string& extension) {
    for (const auto& e : fs::directory_iterator(kept / "manifests"))
      if (e.path().extension() == extension) return e.path();
    return {};
  }

  // The statuses of the requests since the last clear, in order.
  std::vector<int> statuses() {
    std::vector<int> out;
    for (const auto& l : http.log()) out.push_back(l.status);
    return out;
  }

  Signer signer;
  TestServer http;
  TempDir kept, outside;
};

}  // namespace

// A kept copy damaged on this disk, or anything but a regular file at its name, is not used: the
// manifest comes whole and right, the copies are written anew, and the start after asks only
// whether they changed. A link at the name is never followed, though its target is a sound copy.
TEST_F(KeptCopyTest, ACopyThatCannotBeUsedAsItStandsIsAskedForWholeAndWrittenAnew) {
  struct {
    const char* name;
    std::function<void(const fs::path& json, const fs::path& sig)> damage;
    std::vector<int> asked;  // the answers to the start after the damage
  } cases[] = {
      {"a line feed added to the signature",
       [](auto&, auto& sig) { spit(sig, slurp(sig) + "\n"); },
       {304, 200}},
      {"the signature cut short",
       [](auto&, auto& sig) { fs::resize_file(sig, fs::file_size(sig) - 1); },
       {304, 200}},
      {"the signature a folder",
       [](auto&, auto& sig) {
         fs::remove(sig);
         fs::create_directories(sig / "inside");
       },
       {304, 200}},
      {"the signature a FIFO",
       [](auto&, auto& sig) {
         fs::remove(sig);
         ASSERT_EQ(mkfifo(sig.c_str(), 0600), 0);
       },
       {304, 200}},
      {"the signature a link to a sound copy",
       [this](auto&, auto& sig) {
         fs::rename(sig, outside / "sig");
         fs::create_symlink(outside / "sig", sig);
       },
       {304, 200}},
      {"the manifest a link to a sound copy",
       [this](auto& json, auto&) {
         fs::rename(json, outside / "json");
         fs::create_symlink(outside / "json", json);
       },
       {200, 304}},
      // The server vouches only that its file is the one the copy was made of: the copy altered
      // since is checked, found wanting, and the pair asked for whole at once.
      {"the manifest altered on disk",
       [](auto& json, auto&) {
         std::string bytes = slurp(json);
         size_t at = bytes.find(sha256_hex("the release"));
         ASSERT_NE(at, std::string::npos);
         spit(json, bytes.replace(at, 64, sha256_hex("another release")));
       },
       {304, 304, 200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(kept / "manifests");
    for (const auto& e : fs::directory_iterator(outside.path())) fs::remove(e.path());
    ASSERT_TRUE(ask());
    fs::path json = copy(".json"), sig = copy(".sig");
    c.damage(json, sig);
    std::string outside_before = fs::exists(outside / "sig") ? slurp(outside / "sig") : "";
    http.clear_requests();
    auto m = ask();
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->files.at("x").sha256, sha256_hex("the release"));
    EXPECT_EQ(statuses(), c.asked);
    // Written anew, as regular files: the next start costs two answers 304.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(json)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sig)));
    if (!outside_before.empty()) {
      EXPECT_EQ(slurp(outside / "sig"), outside_before);
    }
    http.clear_requests();
    ASSERT_TRUE(ask());
    EXPECT_EQ(statuses(), (std::vector<int>{304, 304}));
  }
}

// An answer 304 to a request that carried no validator confirms nothing: a kept copy is never
// taken on a server's word that it did not ask for. Here the server's new manifest and a
// signature that does not match it come first, as in the middle of a publish; the pair is asked
// for again whole, and a broken cache answers 304 to that.
TEST_F(KeptCopyTest, AnAnswer304ToARequestForTheWholeFileConfirmsNoCopy) {
  ASSERT_TRUE(ask());
  Signer stranger;
  std::string next = manifest_json({{"x", "the next release"}}, 4);
  http.put("/game/macos/manifest.json", next);
  http.put("/game/macos/manifest.sig", stranger.sign(next));
  http.answer("/game/macos/manifest.json", {{}, {.status = 304}});
  http.answer("/game/macos/manifest.sig", {{}, {.status = 304}});
  auto m = ask();
  ASSERT_FALSE(m) << "taken: serial " << (m->serial ? *m->serial : 0);
  EXPECT_EQ(m.error().text(), "manifest.json: an answer 304 to a request for the whole file");

  // The same when the kept copy of the signature is not used at all (cut short): it is asked for
  // whole at once, and answered 304.
  http.publish("/game/macos", {{"x", "the release"}}, signer, 3);
  http.answer("/game/macos/manifest.json", {{}});
  http.answer("/game/macos/manifest.sig", {{}});
  ASSERT_TRUE(ask());
  fs::path sig = copy(".sig");
  fs::resize_file(sig, fs::file_size(sig) - 1);
  http.answer("/game/macos/manifest.sig", {{.status = 304}});
  m = ask();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "manifest.sig: an answer 304 to a request for the whole file");
}

// Whether a kept copy may be confirmed by an answer 304 to the validator it came with: an ETag
// names its body alone; a Last-Modified date does only once the answer was made well after it,
// for a body published again within the second the answer was made in keeps the same date.
TEST(KeptDateTest, ADateNamesOneVersionOnlyWellBeforeTheAnswersDate) {
  const std::string noon = "Sat, 01 Jun 2024 12:00:00 GMT";
  struct {
    const char* name;
    std::string validator, date;
    bool strong;
  } cases[] = {
      {"an ETag, no Date", "\"5d41402abc4b2a76\"", "", true},
      {"a weak ETag beside a date of that second", "W/\"5d41402abc4b2a76\"", noon, true},
      {"a day before the Date", "Fri, 31 May 2024 12:00:00 GMT", noon, true},
      {"a minute before the Date", "Sat, 01 Jun 2024 11:59:00 GMT", noon, true},
      {"in HTTP's older date forms, a day before", "Friday, 31-May-24 12:00:00 GMT",
       "Sat Jun  1 12:00:00 2024", true},
      {"equal to the Date: within the second the answer was made in", noon, noon, false},
      {"a second before the Date", "Sat, 01 Jun 2024 11:59:59 GMT", noon, false},
      {"59 s before the Date", "Sat, 01 Jun 2024 11:59:01 GMT", noon, false},
      {"after the Date", "Sat, 01 Jun 2024 12:00:30 GMT", noon, false},
      {"no Date", "Fri, 31 May 2024 12:00:00 GMT", "", false},
      {"a Last-Modified that cannot be read", "last Friday", noon, false},
      {"a Date that cannot be read", "Fri, 31 May 2024 12:00:00 GMT", "soon", false},
      {"no validator", "", noon, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update::strong_validator(c.validator, c.date), c.strong);
  }
}

// A server that gives Last-Modified and no ETag publishes release 2 within the second it gave
// release 1 in: both carry the same date, and a 304 to that date would hold the player on
// release 1 at every start. The next start takes release 2; once an answer comes well after the
// date, the copy is kept with it, and a start with nothing new costs two answers 304.
TEST(KeptDateTest, AReleasePublishedWithinTheSecondOfTheLastIsTakenAtTheNextStart) {
  const std::string second = "Sat, 01 Jun 2024 12:00:00 GMT";
  // What the server holds; it outlives the server.
  struct {
    std::mutex mutex;
    std::map<std::string, std::string> bodies;
    std::string date;  // of the answers
    std::vector<int> statuses;
  } server;
  Signer signer;
  TestServer http;
  TempDir kept;
  http.raw().Get(R"(/game/macos/manifest\.(json|sig))",
                 [&](const httplib::Request& req, httplib::Response& res) {
                   std::lock_guard lock(server.mutex);
                   res.set_header("Last-Modified", second);
                   res.set_header("Date", server.date);
                   // As nginx does by default: 304 when the date asked about is the file's own.
                   if (req.get_header_value("If-Modified-Since") == second) {
                     res.status = 304;
                   } else {
                     res.status = 200;
                     res.set_content(server.bodies[req.path], "application/octet-stream");
                   }
                   server.statuses.push_back(res.status);
                 });
  http.start();
  auto publish = [&](std::uint64_t serial, const std::string& content) {
    std::lock_guard lock(server.mutex);
    std::string json = manifest_json({{"x", content}}, serial);
    server.bodies["/game/macos/manifest.json"] = json;
    server.bodies["/game/macos/manifest.sig"] = signer.sign(json);
  };
  // The serial taken by a start, and the answers it had.
  auto start = [&](const std::string& date) -> std::pair<std::uint64_t, std::vector<int>> {
    {
      std::lock_guard lock(server.mutex);
      server.date = date;
      server.statuses.clear();
    }
    auto m = Server(http.url("/game/macos"), {}, kept.path(), kQuick).manifest(signer.key());
    EXPECT_TRUE(m) << m.error().text();
    std::lock_guard lock(server.mutex);
    return {m && m->serial ? *m->serial : 0, server.statuses};
  };
  using Taken = std::pair<std::uint64_t, std::vector<int>>;

  publish(1, "release 1");
  EXPECT_EQ(start(second), (Taken{1, {200, 200}}));
  publish(2, "release 2");
  EXPECT_EQ(start(second), (Taken{2, {200, 200}}));
  const std::string an_hour_on = "Sat, 01 Jun 2024 13:00:00 GMT";
  EXPECT_EQ(start(an_hour_on), (Taken{2, {200, 200}}));
  EXPECT_EQ(start(an_hour_on), (Taken{2, {304, 304}}));
}

// A kept copy damaged on this disk is no publish under way: the pair is asked for whole at once,
// not after the republish pause, which stays for a signature the server itself gives wrong.
TEST_F(KeptCopyTest, ACopyDamagedOnThisDiskCostsNoRepublishPause) {
  ASSERT_TRUE(ask());
  fs::path json = copy(".json");
  std::string bytes = slurp(json);
  size_t at = bytes.find(sha256_hex("the release"));
  ASSERT_NE(at, std::string::npos);
  spit(json, bytes.replace(at, 64, sha256_hex("another release")));
  TempDir logs;
  ASSERT_EQ(open_log(logs.path(), {}), LogOpened::Fresh);
  auto m = ask();
  close_log();
  ASSERT_TRUE(m) << m.error().text();
  std::string log = slurp(logs / "launcher.log");
  EXPECT_NE(log.find("manifest from " + http.url("/game/macos") + ": the copy kept here is not used"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("asked for again in a moment"), std::string::npos) << log;
}
