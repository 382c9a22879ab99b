// The serial of the release installed: a job never goes back to an older one, keeps the serial
// only once its release is in place, and keeps it twice so that either copy may be damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "files.h"
#include "job_fixture.h"
#include "update/installed_serial.h"
#include "update/verified.h"

using update::kSerialLimit;
using update::VerifiedFiles;

namespace {

// Every file below `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = slurp(e.path());
  return out;
}

}  // namespace

TEST_F(DownloadJobTest, SerialsNeverGoBackAndNothingIsFetchedForAnOlderRelease) {
  struct {
    const char* name;
    std::optional<std::uint64_t> serial;
    std::string content;
    std::string failed;  // empty: Ready
    std::optional<std::uint64_t> kept;
  } cases[] = {
      {"the first", 1, "one", "", 1},
      {"a higher one", 2, "two", "", 2},
      {"the same again", 2, "two", "", 2},
      {"a lower one", 1, "one again", "the manifest is older than the installed release (1 < 2)", 2},
      {"none after one was kept", std::nullopt, "none", "the manifest has no serial", 2},
      {"higher again", 7, "seven", "", 7},
  };
  std::string installed;
  for (const auto& c : cases) {
    http.publish("/game/macos", {{"x", c.content}}, signer, c.serial);
    http.clear_requests();
    auto before = fs::exists(game()) ? tree(game()) : std::map<std::string, std::string>{};
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    if (c.failed.empty()) {
      EXPECT_EQ(got.back(), kReady) << c.name;
      installed = c.content;
    } else {
      // The release installed is whole: it is played as it is.
      EXPECT_EQ(got.back(), not_updated(c.failed)) << c.name;
      EXPECT_EQ(steps(got), (std::vector<Seen>{kPreparing, kChecking, got.back()})) << c.name;
      EXPECT_EQ(http.requests(), kManifestOnly) << c.name;
      EXPECT_EQ(tree(game()), before) << c.name;
    }
    EXPECT_EQ(slurp(game() / "x"), installed) << c.name;
    EXPECT_EQ(slurp(home() / kSerialFile), std::to_string(*c.kept) + "\n") << c.name;
    EXPECT_EQ(VerifiedFiles::read(home() / kVerifiedFile).serial(), c.kept) << c.name;
  }
}

TEST_F(DownloadJobTest, TheSerialIsKeptOnlyOnceTheReleaseIsInstalled) {
  http.publish("/game/macos", {{"a", "a1"}}, signer, 1);
  ASSERT_EQ(run().back(), kReady);
  http.publish("/game/macos", {{"a", "a2"}, {"b", "b2"}}, signer, 2);
  // The failure comes once "a" is verified.
  http.answer(
      "/game/macos/files/b.zst",
      {{.status = 404, .meanwhile = [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }}});
  http.clear_requests();
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), not_updated("files/b.zst: The requested URL returned error: 404"));
  EXPECT_EQ(slurp(game() / "a"), "a1");
  EXPECT_FALSE(fs::exists(game() / "b"));
  EXPECT_EQ(slurp(home() / kSerialFile), "1\n");
  // The record, written however the update ends, still says the same: "a" is on it.
  auto recorded = VerifiedFiles::read(home() / kVerifiedFile);
  EXPECT_TRUE(recorded.files().contains("a"));
  EXPECT_EQ(recorded.serial(), 1u);
  http.answer("/game/macos/files/b.zst", {{}});
  http.clear_requests();
  EXPECT_EQ(run().back(), kReady);
  // "a" was verified by the start that failed: only "b" is downloaded.
  EXPECT_EQ(http.requests(),
            (std::vector<std::string>{"/game/macos/manifest.json", "/game/macos/manifest.sig",
                                      "/game/macos/files/b.zst"}));
  EXPECT_EQ(files_below(game()),
            (std::map<std::string, std::string>{{"a", sha256_hex("a2")}, {"b", sha256_hex("b2")}}));
  EXPECT_EQ(slurp(home() / kSerialFile), "2\n");
  EXPECT_EQ(VerifiedFiles::read(home() / kVerifiedFile).serial(), 2u);
}

// The serial of the release installed is kept twice, in `serial` and in the record of verified
// files: with either damaged, the other still refuses a replayed older release, validly signed,
// before anything is fetched, and the next run that installs writes the damaged copy again.
TEST_F(DownloadJobTest, TheInstalledSerialOutlivesTheDamageOfEitherCopy) {
  const fs::path serial = home() / kSerialFile, record = home() / kVerifiedFile;
  auto release = [&](std::uint64_t number) {
    http.publish("/game/macos", {{"x", "release " + std::to_string(number)}}, signer, number);
    http.clear_requests();
    return run();
  };
  // The path emptied, for the damage to take its place.
  auto at = [](const fs::path& p) {
    fs::remove_all(p);
    return p;
  };
  auto kept_in_file = [&] { return read_regular_file(serial, kSerialLimit).value_or("not a regular file"); };
  struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"serial empty", [&] { spit(at(serial), ""); }},
      {"serial not a number", [&] { spit(at(serial), "2x\n"); }},
      {"serial with a leading zero", [&] { spit(at(serial), "02\n"); }},
      {"serial without its line feed", [&] { spit(at(serial), "2"); }},
      {"serial beyond 64 bits", [&] { spit(at(serial), "18446744073709551616\n"); }},
      {"serial long", [&] { spit(at(serial), std::string(4096, '9') + "\n"); }},
      {"serial a FIFO", [&] { ASSERT_EQ(mkfifo(at(serial).c_str(), 0600), 0); }},
      {"serial a dangling link", [&] { fs::create_symlink(tmp / "nowhere", at(serial)); }},
      {"serial a folder",
       [&] {
         fs::create_directory(at(serial));
         spit(serial / "2", "2\n");
       }},
      {"serial missing", [&] { at(serial); }},
      {"record with a byte flipped",
       [&] {
         std::string bytes = slurp(record);
         bytes[bytes.size() / 2] ^= 1;
         spit(record, bytes);
       }},
      {"record cut short", [&] { fs::resize_file(record, fs::file_size(record) / 2); }},
      {"record a FIFO", [&] { ASSERT_EQ(mkfifo(at(record).c_str(), 0600), 0); }},
      {"record missing", [&] { at(record); }},
  };
  ASSERT_EQ(release(2).back(), kReady);
  for (const auto& c : cases) {
    c.damage();
    auto got = release(1);
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), not_updated("the manifest is older than the installed release (1 < 2)")) << c.name;
    EXPECT_EQ(http.requests(), kManifestOnly) << c.name;
    EXPECT_EQ(slurp(game() / "x"), "release 2") << c.name;
    // The same release again installs nothing and puts the damaged copy right.
    EXPECT_EQ(release(2).back(), kReady) << c.name;
    EXPECT_EQ(kept_in_file(), "2\n") << c.name;
    EXPECT_EQ(VerifiedFiles::read(record).serial(), 2u) << c.name;
  }

  // Neither copy readable: a fresh install, which takes any release.
  spit(at(serial), "");
  spit(at(record), "");
  EXPECT_EQ(release(1).back(), kReady);
  EXPECT_EQ(slurp(game() / "x"), "release 1");
  EXPECT_EQ(kept_in_file(), "1\n");
  EXPECT_EQ(VerifiedFiles::read(record).serial(), 1u);
}
