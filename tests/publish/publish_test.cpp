#include <gtest/gtest.h>
#include <sys/stat.h>

#include "release.h"
#include "server.h"
#include "support.h"

namespace {

using publish::SecretKey;

std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

class PublishTest : public ::testing::Test {
 protected:
  PublishTest() {
    tmp.write("client/drovask-client", "#!/bin/sh\necho game\n");
    tmp.write("client/models/skin.dff", std::string(200000, 's') + "end");
    tmp.write("client/data/empty.txt", "");
    key_path = tmp / "key.pem";
  }
  Result<publish::Summary> publish_now(bool prune = false) {
    publish::Options options;
    options.from = tmp / "client";
    options.to = tmp / "out";
    options.level = 3;
    options.prune = prune;
    return publish::publish(key, options);
  }
  TempDir tmp;
  fs::path key_path;
  SecretKey key = SecretKey::generate(tmp.path() / "key.pem").value();
};

}  // namespace

TEST_F(PublishTest, TheLauncherAcceptsAPublishedRelease) {
  auto summary = publish_now();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->files, 3u);
  TestServer http;
  for (auto& e : fs::recursive_directory_iterator(tmp / "out"))
    if (e.is_regular_file())
      http.put("/game/macos/" + fs::relative(e.path(), tmp / "out").generic_string(), slurp(e.path()));
  http.start();
  Server server(http.url("/game/macos"));
  auto manifest = server.manifest(key.public_key());
  ASSERT_TRUE(manifest) << manifest.error().text();
  auto stale = manifest->stale(tmp / "game");
  ASSERT_EQ(stale.size(), 3u);
  for (auto name : stale) ASSERT_TRUE(server.fetch(*manifest, name, tmp / "game")) << name;
  EXPECT_EQ(slurp(tmp / "game/models/skin.dff"), slurp(tmp / "client/models/skin.dff"));
  EXPECT_TRUE(manifest->stale(tmp / "game").empty());
  EXPECT_EQ(manifest->files["models/skin.dff"].packed, fs::file_size(tmp / "out/files/models/skin.dff.zst"));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, SignsLikeOpenssl) {
  ASSERT_EQ(
      std::system(("openssl genpkey -algorithm ed25519 -out '" + (tmp / "o.pem").string() + "'").c_str()), 0);
  auto loaded = SecretKey::load(tmp / "o.pem");
  ASSERT_TRUE(loaded) << loaded.error().text();
  std::string message = R"({"files":{}})";
  spit(tmp / "m.json", message);
  ASSERT_EQ(std::system(("openssl pkeyutl -sign -rawin -inkey '" + (tmp / "o.pem").string() + "' -in '" +
                         (tmp / "m.json").string() + "' -out '" + (tmp / "m.sig").string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(loaded->sign(message), slurp(tmp / "m.sig"));
  std::string pub = run("openssl pkey -in '" + (tmp / "o.pem").string() +
                        "' -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(publish::to_hex(loaded->public_key()), pub);
  EXPECT_EQ(run(std::string(DROVASK_PUBLISH_BIN) + " pubkey --key '" + (tmp / "o.pem").string() + "'"),
            pub + "\n");
}

TEST_F(PublishTest, RefusesWhatTheLauncherCannotTakeAndWritesNothing) {
  struct {
    const char* name;
    std::function<void()> make;
    const char* message;
  } cases[] = {
      {"space", [&] { tmp.write("client/a b.txt", "x"); }, "a b.txt: the name holds a character"},
      {"question mark", [&] { tmp.write("client/a?.txt", "x"); }, "a?.txt: the name holds"},
      {"percent", [&] { tmp.write("client/100%.txt", "x"); }, "100%.txt: the name holds"},
      {"colon", [&] { tmp.write("client/c:x", "x"); }, "c:x: the launcher refuses this name"},
      {"link", [&] { fs::create_symlink("drovask-client", tmp / "client/link"); }, "link: a symbolic link"},
      {"pipe", [&] { mkfifo((tmp / "client/pipe").c_str(), 0600); }, "pipe: not a regular file or folder"},
  };
  for (const auto& c : cases) {
    c.make();
    auto r = publish_now();
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text().find(c.message), std::string::npos) << c.name << ": " << r.error().text();
    EXPECT_FALSE(fs::exists(tmp / "out")) << c.name;
    fs::remove_all(tmp / "client");
    tmp.write("client/ok", "ok");
  }
}

TEST_F(PublishTest, RepublishReusesUnchangedFilesAndPrunes) {
  ASSERT_TRUE(publish_now());
  fs::path unchanged = tmp / "out/files/models/skin.dff.zst";
  auto before = fs::last_write_time(unchanged);
  tmp.write("client/drovask-client", "#!/bin/sh\necho game 2\n");
  fs::remove(tmp / "client/data/empty.txt");
  auto summary = publish_now(/*prune=*/true);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->reused, 1u);
  EXPECT_EQ(summary->compressed, 1u);
  EXPECT_EQ(summary->pruned, 1u);
  EXPECT_EQ(fs::last_write_time(unchanged), before);
  EXPECT_FALSE(fs::exists(tmp / "out/files/data/empty.txt.zst"));
  auto decoded = publish::decoded_digest(tmp / "out/files/drovask-client.zst");
  EXPECT_EQ(decoded->first, sha256_hex("#!/bin/sh\necho game 2\n"));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, VerifyFindsEveryProblem) {
  ASSERT_TRUE(publish_now());
  fs::path zst = tmp / "out/files/models/skin.dff.zst";
  std::string bytes = slurp(zst);
  bytes[bytes.size() / 2] ^= 0x20;
  spit(zst, bytes);
  fs::remove(tmp / "out/files/data/empty.txt.zst");
  auto problems = publish::verify(key.public_key(), tmp / "out");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_TRUE(problems[0].starts_with("files/data/empty.txt.zst: ")) << problems[0];
  EXPECT_TRUE(problems[1].starts_with("files/models/skin.dff.zst")) << problems[1];

  std::string manifest = slurp(tmp / "out/manifest.json");
  spit(tmp / "out/manifest.json", manifest + " ");
  problems = publish::verify(key.public_key(), tmp / "out");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("the manifest's signature does not match")) << problems[0];
  int status = 0;
  run(std::string(DROVASK_PUBLISH_BIN) + " verify --pubkey " + publish::to_hex(key.public_key()) + " '" +
          (tmp / "out").string() + "'",
      &status);
  EXPECT_EQ(status, 1);
}

TEST_F(PublishTest, KeygenWritesAPrivateFileOnce) {
  int status = 0;
  fs::path pem = tmp / "new.pem";
  std::string out =
      run("umask 022; " + std::string(DROVASK_PUBLISH_BIN) + " keygen --out '" + pem.string() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.size(), 65u);  // 64 hex digits and a line feed; never the secret
  struct stat st {};
  stat(pem.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = slurp(pem);
  EXPECT_TRUE(first.starts_with("-----BEGIN PRIVATE KEY-----"));
  run(std::string(DROVASK_PUBLISH_BIN) + " keygen --out '" + pem.string() + "'", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(slurp(pem), first);
  // A missing key stops publishing before anything else.
  out = run(std::string(DROVASK_PUBLISH_BIN) + " publish --key '" + (tmp / "none.pem").string() +
                "' --from '" + (tmp / "client").string() + "' --to '" + (tmp / "out").string() + "'",
            &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("cannot read the key"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(tmp / "out"));
}
