// Patches: a changed file comes as the difference from the one in place, and whole when no patch
// starts from it or the patch fails; the room and the kept bytes count the patch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "job_fixture.h"
#include "update/digest.h"
#include "update/verified.h"

using update::digest_text;
using update::VerifiedFiles;

namespace {

// Patches, with the game directory at the first release and the server at the second.
class PatchJobTest : public DownloadJobTest {
 protected:
  PatchJobTest() {
    first = noise(10 << 20, 1);
    second = changed(changed(first, 5 << 20, 4096, 2), 100, 10, 3);
    http.publish("/game/macos", {{"big.bin", first}, {"small", "s"}}, signer, 1);
    EXPECT_EQ(run().back(), kReady);
    patch = patch_bytes(first, second);
    http.clear_requests();
  }

  void publish_second(const PatchListings& patches) {
    http.publish("/game/macos", {{"big.bin", second}, {"small", "s"}}, signer, 2, patches);
  }

  std::string first, second, patch;
  const std::string patch_path = "/game/macos/patches/big.bin/" + sha256_hex(noise(10 << 20, 1)) + ".zst";
  const std::string file_path = "/game/macos/files/big.bin.zst";
};

}  // namespace

TEST_F(PatchJobTest, AChangedFileIsPatched) {
  publish_second({{"big.bin", {{first, patch}}}});
  ASSERT_LT(patch.size(), 64u << 10);
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), kReady);
  EXPECT_EQ(steps(got),
            (std::vector<Seen>{kPreparing, kChecking, {"Status", "Скачиваю big.bin", 0}, kReady}));
  std::vector<std::string> expected = kManifestOnly;
  expected.push_back(patch_path);
  EXPECT_EQ(http.requests(), expected);
  EXPECT_EQ(http.sent(patch_path), patch.size());
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second));
  EXPECT_EQ(fs::status(game() / "big.bin").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(temporaries(game()), std::vector<std::string>{});
  EXPECT_EQ(slurp(home() / kSerialFile), "2\n");
  // The line under the bar counts the patch, not the file.
  for (const auto& m : got) {
    if (!m.text.starts_with("Скачиваю ")) continue;
    auto line = megabytes(m.detail);
    ASSERT_TRUE(line) << m.detail;
    EXPECT_EQ((*line)[1], 0.0) << m.detail;
  }
  // Nothing of the patch is left in the launcher home, and the patched file is on the record.
  for (const auto& e : fs::directory_iterator(home())) {
    auto name = e.path().filename();
    EXPECT_TRUE(e.is_directory() || name == kSerialFile || name == kVerifiedFile || name == kInstalledRelease)
        << e.path();
  }
  auto recorded = VerifiedFiles::read(home() / kVerifiedFile).files();
  ASSERT_TRUE(recorded.contains("big.bin"));
  EXPECT_EQ(digest_text(recorded.at("big.bin").digest), sha256_hex(second));
}

TEST_F(PatchJobTest, AFileThatNoPatchStartsFromComesWhole) {
  spit(game() / "big.bin", changed(first, 0, 1, 9));  // changed by hand since
  publish_second({{"big.bin", {{first, patch}}}});
  EXPECT_EQ(run().back(), kReady);
  std::vector<std::string> expected = kManifestOnly;
  expected.push_back(file_path);
  EXPECT_EQ(http.requests(), expected);
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second));
}

TEST_F(PatchJobTest, AFailingPatchFallsBackToTheWholeFileInTheSameJob) {
  std::string other = changed(first, 7 << 20, 100, 5);
  struct {
    const char* name;
    std::function<void()> serve;
  } cases[] = {
      {"404",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.answer(patch_path, {{.status = 404}});
       }},
      {"another digest",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.put(patch_path, changed(patch, patch.size() / 2, 1, 7));
       }},
      {"longer than listed",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.put(patch_path, patch + "more");
       }},
      {"decodes to other content",
       [&] {
         publish_second({{"big.bin", {{first, patch_bytes(first, other)}}}});
       }},
      {"not zstd",
       [&] {
         publish_second({{"big.bin", {{first, std::string(1000, 'z')}}}});
       }},
      {"cut short on every try",
       [&] {
         publish_second({{"big.bin", {{first, patch}}}});
         http.answer(patch_path, {{.cut_after = 100}});
       }},
  };
  for (const auto& c : cases) {
    spit(game() / "big.bin", first);
    http.answer(patch_path, {{}});
    c.serve();
    http.clear_requests();
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), kReady) << c.name;
    EXPECT_EQ(steps(got),
              (std::vector<Seen>{kPreparing, kChecking, {"Status", "Скачиваю big.bin", 0}, kReady}))
        << c.name;
    auto requests = http.requests();
    ASSERT_GE(requests.size(), 4u) << c.name;
    EXPECT_EQ(requests[2], patch_path) << c.name;
    EXPECT_EQ(requests.back(), file_path) << c.name;
    EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second)) << c.name;
    EXPECT_EQ(temporaries(game()), std::vector<std::string>{}) << c.name;
  }
}

// A patch that fails in a way that may pass is asked for again before the whole file, which is
// many times its size; one that the server lacks gives way to the whole file at once.
TEST_F(PatchJobTest, APatchThatMayPassIsTriedAgainBeforeTheWholeFile) {
  publish_second({{"big.bin", {{first, patch}}}});
  struct {
    const char* name;
    std::vector<Answer> answers;  // to the requests for the patch, in turn
    std::vector<std::string> asked;
  } cases[] = {
      {"a 503, then the patch", {{.status = 503}, {}}, {patch_path, patch_path}},
      {"cut, then the patch", {{.cut_after = 100}, {}}, {patch_path, patch_path}},
      {"a 503 on every try", {{.status = 503}}, {patch_path, patch_path, patch_path, file_path}},
      {"a 404", {{.status = 404}, {}}, {patch_path, file_path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(game() / "big.bin", first);
    http.answer(patch_path, c.answers);
    http.clear_requests();
    auto got = run();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kReady);
    std::vector<std::string> expected = kManifestOnly;
    expected.insert(expected.end(), c.asked.begin(), c.asked.end());
    EXPECT_EQ(http.requests(), expected);
    EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second));
    EXPECT_EQ(temporaries(game()), std::vector<std::string>{});
  }
}

// A patch whose result is not the signed file, and then a whole file that cannot be had: the
// player's earlier file was never replaced, not even for a moment (a rename over it would have
// given it another inode for good).
TEST_F(PatchJobTest, APatchGivingOtherContentIsNeverInPlaceWhenTheWholeFileFailsToo) {
  publish_second({{"big.bin", {{first, patch_bytes(first, changed(first, 7 << 20, 100, 5))}}}});
  http.answer(file_path, {{.status = 404}});
  struct stat before {};
  ASSERT_EQ(::stat((game() / "big.bin").c_str(), &before), 0);
  auto got = run();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), not_updated("files/big.bin.zst: The requested URL returned error: 404"));
  struct stat after {};
  ASSERT_EQ(::stat((game() / "big.bin").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(first));
  EXPECT_EQ(temporaries(game()), std::vector<std::string>{});
}

TEST_F(PatchJobTest, TheSpaceCheckCountsTheLargestPatch) {
  // A listed patch larger than the file's whole zstd: its room is what the check asks for.
  std::string big = noise(12 << 20, 4);
  publish_second({{"big.bin", {{first, big}}}});
  settings.free_space = [](const fs::path&) -> Result<std::uint64_t> { return std::uint64_t{21} << 20; };
  auto got = run();
  ASSERT_FALSE(got.empty());
  // 10 MiB for the file (its part file, which replaces the earlier file), 12 MiB for the patch.
  EXPECT_EQ(got.back(), not_updated("Недостаточно места на диске: нужно 22 МБ, свободно 21 МБ."));
  EXPECT_EQ(http.requests(), kManifestOnly);
}

TEST_F(PatchJobTest, KeptBytesOfAFileThatCameByAPatchGoOnceEveryFileIsInPlace) {
  // The patch fails and the whole file breaks off on every try: its first bytes are kept.
  publish_second({{"big.bin", {{first, patch}}}});
  http.answer(patch_path, {{.status = 404}});
  http.answer(file_path, {{.cut_after = 100000}});
  EXPECT_TRUE(run().back().text.starts_with("Не удалось обновить: "));
  fs::path kept = home() / (sha256_hex(second) + ".zst");
  ASSERT_TRUE(fs::exists(kept));
  // The next run brings the file by its patch and never asks for the rest of the whole file.
  http.answer(patch_path, {{}});
  http.clear_requests();
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(http.requests().back(), patch_path);
  EXPECT_EQ(sha256_hex(slurp(game() / "big.bin")), sha256_hex(second));
  EXPECT_FALSE(fs::exists(kept));
}
