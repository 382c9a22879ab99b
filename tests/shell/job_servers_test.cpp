// Where a job's release comes from: the update servers in their order, and the keys whose
// signature on the manifest is taken.
#include <gtest/gtest.h>

#include "job_fixture.h"

// A server that offers a client of its own, with a manifest the launcher's key does not vouch
// for: the job ends with the signature check's own words before any file is asked for. A
// signature that does not match is asked for again once, with the manifest, as the middle of a
// publish would have it.
TEST_F(DownloadJobTest, AManifestItsSignatureDoesNotVouchForFetchesNothing) {
  const std::map<std::string, std::string> genuine{{"x", "content"}}, forged{{"x", "altered"}};
  const std::string signed_manifest = manifest_json(genuine, 1), served = manifest_json(forged, 1);
  http.put("/game/macos/files/x.zst", zstd(forged.at("x")));
  Signer other;
  const std::string mismatch = "the manifest's signature does not match: Ed25519 verification failed";
  struct {
    const char* name;
    std::string signature;
    std::string failed;
    int asked;  // times the manifest and its signature were asked for
  } cases[] = {
      {"signed with another key", other.sign(served), mismatch, 2},
      {"changed after signing", signer.sign(signed_manifest), mismatch, 2},
      {"the signature cut short", signer.sign(served).substr(0, 63),
       "the manifest's signature: expected 64 bytes, got 63", 1},
  };
  for (const auto& c : cases) {
    http.put("/game/macos/manifest.json", served);
    http.put("/game/macos/manifest.sig", c.signature);
    http.clear_requests();
    auto got = run();
    ASSERT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(got.back(), (Seen{"Failed", c.failed, 0})) << c.name;
    EXPECT_EQ(steps(got), (std::vector<Seen>{kPreparing, kChecking, got.back()})) << c.name;
    std::vector<std::string> asked;
    for (int i = 0; i < c.asked; ++i) asked.insert(asked.end(), kManifestOnly.begin(), kManifestOnly.end());
    EXPECT_EQ(http.requests(), asked) << c.name;
    EXPECT_FALSE(fs::exists(game() / "x")) << c.name;
  }
}

TEST_F(DownloadJobTest, AManifestSignedByTheStandbyKeyIsTakenAThirdKeysIsNot) {
  Signer standby, third;
  settings.keys = {signer.key(), standby.key()};
  http.publish("/game/macos", {{"x", "by the standby"}}, standby, 1);
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(slurp(game() / "x"), "by the standby");
  http.clear_requests();
  http.publish("/game/macos", {{"x", "by a stranger"}}, third, 2);
  EXPECT_EQ(run().back(),
            not_updated("the manifest's signature does not match: Ed25519 verification failed"));
  EXPECT_EQ(slurp(game() / "x"), "by the standby");
  for (const auto& path : http.requests()) EXPECT_FALSE(path.starts_with("/game/macos/files/")) << path;
}

TEST_F(DownloadJobTest, SeveralUpdateServersTheFirstThatAnswersServes) {
  std::string gone;
  {
    TestServer stopped;
    stopped.start();
    gone = stopped.url("/game");
  }
  http.publish("/game/macos", {{"x", "from the second"}}, signer, 1);
  settings.download_url = gone + " " + http.url("/game");
  EXPECT_EQ(run().back(), kReady);
  EXPECT_EQ(slurp(game() / "x"), "from the second");
}
