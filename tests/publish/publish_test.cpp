#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "publish/compress.h"
#include "publish/keys.h"
#include "publish/publish.h"
#include "publish/verify.h"
#include "support.h"
#include "update/release_layout.h"
#include "update/server.h"

using publish::SecretKey;
using update::file_request;
using update::Manifest;
using update::Patch;
using update::Server;

namespace {

class PublishTest : public ::testing::Test {
 public:
  PublishTest() {
    tmp.write("client/drovask-client", "#!/bin/sh\necho game\n");
    tmp.write("client/models/skin.dff", std::string(200000, 's') + "end");
    tmp.write("client/data/empty.txt", "");
    key_path = tmp / "key.pem";
  }
  Result<publish::Summary> publish_now(bool prune = false, std::optional<std::uint64_t> serial = std::nullopt,
                                       unsigned patch_history = 3, unsigned keep = 2) {
    publish::Options options;
    options.from = tmp / "client";
    options.to = tmp / "out";
    options.level = 3;
    options.prune = prune;
    options.keep = keep;
    options.serial = serial;
    options.patch_history = patch_history;
    return publish::publish(key, options);
  }
  // The object of a client file's content in the release folder.
  fs::path object_of(const std::string& content) const {
    return tmp / "out/objects" / (sha256_hex(content) + ".zst");
  }
  fs::path patch_between(const std::string& from, const std::string& to) const {
    return tmp / "out/objects" / (sha256_hex(from) + "-" + sha256_hex(to) + ".zst");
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
  EXPECT_EQ(manifest->objects, "objects");
  EXPECT_EQ(manifest->files["models/skin.dff"].packed,
            fs::file_size(object_of(slurp(tmp / "client/models/skin.dff"))));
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
  std::string pub = run_command("openssl pkey -in '" + (tmp / "o.pem").string() +
                                "' -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \\n'");
  EXPECT_EQ(publish::to_hex(loaded->public_key()), pub);
  EXPECT_EQ(
      run_command(std::string(DROVASK_PUBLISH_BIN) + " pubkey --key '" + (tmp / "o.pem").string() + "'"),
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
      {"colon", [&] { tmp.write("client/c:x", "x"); }, "a bad path in the manifest: c:x"},
      {"one file on a Mac", [&] { tmp.write("client/OK", "x"); }, "one file on a Mac: OK and ok"},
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

TEST_F(PublishTest, RepublishReusesUnchangedObjectsAndLeavesEveryEarlierObjectAsItWas) {
  ASSERT_TRUE(publish_now());
  const std::string old_client = slurp(tmp / "client/drovask-client");
  fs::path unchanged = object_of(slurp(tmp / "client/models/skin.dff"));
  std::map<fs::path, std::string> before;
  for (auto& e : fs::directory_iterator(tmp / "out/objects")) before[e.path()] = slurp(e.path());
  auto unchanged_time = fs::last_write_time(unchanged);
  tmp.write("client/drovask-client", "#!/bin/sh\necho game 2\n");
  fs::remove(tmp / "client/data/empty.txt");
  auto summary = publish_now(/*prune=*/true);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->reused, 1u);
  EXPECT_EQ(summary->compressed, 1u);
  // The release before still names the objects that this one no longer lists.
  EXPECT_EQ(summary->pruned, 0u);
  EXPECT_EQ(fs::last_write_time(unchanged), unchanged_time);
  for (const auto& [path, bytes] : before) EXPECT_EQ(slurp(path), bytes) << path;
  EXPECT_TRUE(fs::exists(object_of(old_client)));
  auto decoded = publish::decoded_digest(object_of("#!/bin/sh\necho game 2\n"));
  EXPECT_EQ(decoded->first, sha256_hex("#!/bin/sh\necho game 2\n"));
  EXPECT_EQ(slurp(tmp / "out/releases/2.json"), slurp(tmp / "out/manifest.json"));
  EXPECT_TRUE(fs::exists(tmp / "out/releases/1.json"));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());

  // With no earlier release kept, they go.
  summary = publish_now(/*prune=*/true, std::nullopt, 3, /*keep=*/0);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->pruned, 2u);
  EXPECT_EQ(summary->pruned_releases, 2u);
  EXPECT_FALSE(fs::exists(object_of(old_client)));
  EXPECT_FALSE(fs::exists(object_of("")));
  EXPECT_EQ(names_in(tmp / "out/releases"), std::set<std::string>{"3.json"});
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, VerifyFindsEveryProblem) {
  ASSERT_TRUE(publish_now());
  fs::path zst = object_of(slurp(tmp / "client/models/skin.dff"));
  std::string bytes = slurp(zst);
  bytes[bytes.size() / 2] ^= 0x20;
  spit(zst, bytes);
  fs::remove(object_of(""));
  auto problems = publish::verify(key.public_key(), tmp / "out");
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_TRUE(problems[0].starts_with("objects/" + sha256_hex("") + ".zst: ")) << problems[0];
  EXPECT_TRUE(problems[1].starts_with(fs::relative(zst, tmp / "out").string())) << problems[1];

  std::string manifest = slurp(tmp / "out/manifest.json");
  spit(tmp / "out/manifest.json", manifest + " ");
  problems = publish::verify(key.public_key(), tmp / "out");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("the manifest's signature does not match")) << problems[0];
  int status = 0;
  run_command(std::string(DROVASK_PUBLISH_BIN) + " verify --pubkey " + publish::to_hex(key.public_key()) +
                  " '" + (tmp / "out").string() + "'",
              &status);
  EXPECT_EQ(status, 1);
}

TEST_F(PublishTest, NoLevelWritesAWindowALauncherRefusesAndVerifyRefusesOne) {
  // Levels 21 and 22 take a 64 MiB window for a file of this size, which is what a launcher lets
  // it use: its size rounded up to a power of two.
  std::string big;
  for (int i = 0; big.size() < (33u << 20); ++i) big += "texture " + std::to_string(i % 5000) + " ";
  tmp.write("client/models/big.txd", big);
  publish::Options options;
  options.from = tmp / "client";
  options.to = tmp / "out";
  options.level = 21;
  ASSERT_TRUE(publish::publish(key, options));
  fs::path object = object_of(big);
  std::string frame = slurp(object);
  ZSTD_frameHeader header{};
  ASSERT_EQ(ZSTD_getFrameHeader(&header, frame.data(), frame.size()), 0u);
  EXPECT_LE(header.windowSize, 64u << 20);
  EXPECT_EQ(publish::verify(key.public_key(), tmp / "out"), std::vector<std::string>{});

  // The same file in a frame that asks for a 128 MiB window, as a compressor told so writes it
  // when it is not told the size.
  spit(object, zstd_unsized(big, 27));
  auto problems = publish::verify(key.public_key(), tmp / "out");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "objects/" + sha256_hex(big) +
                             ".zst: the file came damaged: Frame requires too much memory for decoding");
}

TEST_F(PublishTest, KeygenWritesAPrivateFileOnce) {
  int status = 0;
  fs::path pem = tmp / "new.pem";
  std::string out = run_command(
      "umask 022; " + std::string(DROVASK_PUBLISH_BIN) + " keygen --out '" + pem.string() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.size(), 65u);  // 64 hex digits and a line feed; never the secret
  struct stat st {};
  stat(pem.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first = slurp(pem);
  EXPECT_TRUE(first.starts_with("-----BEGIN PRIVATE KEY-----"));
  run_command(std::string(DROVASK_PUBLISH_BIN) + " keygen --out '" + pem.string() + "'", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(slurp(pem), first);
  // A missing key stops publishing before anything else.
  out = run_command(std::string(DROVASK_PUBLISH_BIN) + " publish --key '" + (tmp / "none.pem").string() +
                        "' --from '" + (tmp / "client").string() + "' --to '" + (tmp / "out").string() + "'",
                    &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("cannot read the key"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

namespace {

Manifest read_manifest_text(const std::string& text) { return Manifest::parse(text).value(); }

Manifest read_manifest(const fs::path& release) {
  return read_manifest_text(slurp(release / "manifest.json"));
}

// Publishes one release for each content of `name`, in turn.
void publish_in_turn(PublishTest& test, const std::string& name, const std::vector<std::string>& contents) {
  for (const auto& content : contents) {
    test.tmp.write("client/" + name, content);
    auto summary = test.publish_now();
    ASSERT_TRUE(summary) << summary.error().text();
  }
}

}  // namespace

TEST_F(PublishTest, SerialsCountUpAndNeverGoBack) {
  struct {
    std::optional<std::uint64_t> asked;
    std::optional<std::uint64_t> serial;  // nothing: refused
    std::string error{};
  } cases[] = {
      {std::nullopt, 1},
      {std::nullopt, 2},
      {10, 10},
      {10, std::nullopt, "--serial 10 is not higher than the serial of the release in "},
      {4, std::nullopt, "--serial 4 is not higher than the serial of the release in "},
      {std::nullopt, 11},
  };
  for (const auto& c : cases) {
    std::string before = fs::exists(tmp / "out/manifest.json") ? slurp(tmp / "out/manifest.json") : "";
    auto r = publish_now(false, c.asked);
    if (!c.serial) {
      ASSERT_FALSE(r) << c.asked.value_or(0);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      EXPECT_TRUE(r.error().text().ends_with(" (10)")) << r.error().text();
      EXPECT_EQ(slurp(tmp / "out/manifest.json"), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->serial, *c.serial);
    EXPECT_EQ(read_manifest(tmp / "out").serial, c.serial);
  }
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());

  // The tool says the same, and a release from before serials counts as 0.
  int status = 0;
  std::string command = std::string(DROVASK_PUBLISH_BIN) + " publish --key '" + key_path.string() +
                        "' --from '" + (tmp / "client").string() + "' --to '" + (tmp / "out").string() +
                        "' --level 3";
  std::string out = run_command(command + " --serial 11", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("--serial 11 is not higher than the serial of the release in"), std::string::npos)
      << out;
  spit(tmp / "out/manifest.json", R"({"files":{}})");
  out = run_command(command, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(out.starts_with("published serial 1: ")) << out;
  EXPECT_EQ(read_manifest(tmp / "out").serial, 1u);
}

TEST_F(PublishTest, EachReleaseIsReachableByPatchFromTheTwoBefore) {
  std::string versions[3];
  versions[0] = client_file(1 << 20, 1);
  versions[1] = changed(versions[0], 300000, 4096, 2);
  versions[2] = changed(versions[1], 700000, 4096, 3);
  std::string digests[3];
  for (int i = 0; i < 3; ++i) {
    tmp.write("client/models/big.bin", versions[i]);
    digests[i] = sha256_hex(versions[i]);
    auto summary = publish_now();
    ASSERT_TRUE(summary) << summary.error().text();
    EXPECT_EQ(summary->patches_made, static_cast<size_t>(i)) << i;
  }
  Manifest manifest = read_manifest(tmp / "out");
  ASSERT_EQ(manifest.patches.size(), 1u);
  const auto& list = manifest.patches["models/big.bin"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].from, digests[1]);  // the most recent first
  EXPECT_EQ(list[1].from, digests[0]);
  for (const auto& p : list) {
    EXPECT_LT(p.size * 2, manifest.files["models/big.bin"].packed);
    EXPECT_EQ(p.size, fs::file_size(tmp / "out/objects" / (p.from + "-" + digests[2] + ".zst")));
  }
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());

  TestServer http;
  http.put_tree("/game/macos", tmp / "out");
  http.start();
  for (int i = 0; i < 2; ++i) {
    TempDir game;
    game.write("models/big.bin", versions[i]);
    Server server(http.url("/game/macos"));
    auto fetched = server.manifest(key.public_key());
    ASSERT_TRUE(fetched) << fetched.error().text();
    const Patch* patch = fetched->patch_from("models/big.bin", digests[i]);
    ASSERT_NE(patch, nullptr) << i;
    http.clear_requests();
    auto patched = server.patch(*fetched, "models/big.bin", game.path(), *patch);
    ASSERT_TRUE(patched) << patched.error().text();
    EXPECT_EQ(slurp(game / "models/big.bin"), versions[2]) << i;
    EXPECT_EQ(http.requests(),
              std::vector<std::string>{"/game/macos/objects/" + digests[i] + "-" + digests[2] + ".zst"});
  }
}

TEST_F(PublishTest, PatchesGoWhereTheyWouldSaveTooLittle) {
  tmp.write("client/models/big.bin", client_file(1 << 19, 1));
  ASSERT_TRUE(publish_now());
  // Changed through and through: a patch could not be half the size of the file.
  tmp.write("client/models/big.bin", client_file(1 << 19, 2));
  auto summary = publish_now();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->patches, 0u);
  EXPECT_TRUE(read_manifest(tmp / "out").patches.empty());
  EXPECT_FALSE(fs::exists(patch_between(client_file(1 << 19, 1), client_file(1 << 19, 2))));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, UnchangedFilesKeepTheirPatchesAndPruneTakesWhatIsNoLongerListed) {
  std::string first = client_file(1 << 20, 1), second = changed(first, 5000, 100, 2);
  const std::string old_client = slurp(tmp / "client/drovask-client");
  publish_in_turn(*this, "models/big.bin", {first, second});
  fs::path patch = patch_between(first, second);
  fs::path earlier = object_of(first);
  ASSERT_TRUE(fs::exists(patch));
  ASSERT_TRUE(fs::exists(earlier));

  // Another file changes; big.bin does not, and keeps its patch.
  tmp.write("client/drovask-client", "#!/bin/sh\necho game 2\n");
  auto summary = publish_now(/*prune=*/true, std::nullopt, 3, /*keep=*/0);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->patches, 1u);
  EXPECT_EQ(summary->patches_made, 0u);
  EXPECT_EQ(read_manifest(tmp / "out").patches["models/big.bin"].size(), 1u);
  EXPECT_TRUE(fs::exists(patch));
  // The content the patch starts from stays, for the patches of later releases.
  EXPECT_TRUE(fs::exists(earlier));
  // The old client's object goes: no release kept names it, no patch starts from it.
  EXPECT_EQ(summary->pruned, 1u);
  EXPECT_FALSE(fs::exists(object_of(old_client)));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());

  // With no patches wanted, prune takes the patch and the content it started from.
  summary = publish_now(/*prune=*/true, std::nullopt, /*patch_history=*/0, /*keep=*/0);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->patches, 0u);
  EXPECT_EQ(summary->pruned, 2u);
  EXPECT_FALSE(fs::exists(patch));
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, VerifyFindsDamagedPatchesAndHistory) {
  std::string first = client_file(1 << 20, 1), second = changed(first, 5000, 100, 2);
  publish_in_turn(*this, "models/big.bin", {first, second});
  std::string from = sha256_hex(first);
  std::string shown = "objects/" + from + "-" + sha256_hex(second) + ".zst";
  fs::path patch = tmp / "out" / shown;
  fs::path history = object_of(first);
  std::string good_patch = slurp(patch), good_history = slurp(history);
  std::string good_manifest = slurp(tmp / "out/manifest.json"), good_sig = slurp(tmp / "out/manifest.sig");

  // A patch of the listed bytes that decodes to other content, under a manifest signed anew.
  auto listing_other_content = [&] {
    TempDir other;
    fs::path source = other.write("other", changed(first, 9000, 100, 4));
    fs::remove(patch);
    ASSERT_TRUE(publish::make_patch(first, source, patch, 3).value());
    std::string text = slurp(tmp / "out/manifest.json");
    Manifest m = Manifest::parse(text).value();
    const Patch& listed = m.patches["models/big.bin"][0];
    auto replace = [&](const std::string& a, const std::string& b) {
      text.replace(text.find(a), a.size(), b);
    };
    replace(listed.sha256, sha256_hex(slurp(patch)));
    replace("\"size\":" + std::to_string(listed.size), "\"size\":" + std::to_string(fs::file_size(patch)));
    spit(tmp / "out/manifest.json", text);
    spit(tmp / "out/manifest.sig", key.sign(text));
  };
  struct {
    const char* name;
    std::function<void()> damage;
    std::string problem;
  } cases[] = {
      {"a byte changed", [&] { spit(patch, changed(good_patch, good_patch.size() / 2, 1, 9)); },
       shown + ": other bytes than the manifest lists"},
      {"missing", [&] { fs::remove(patch); }, shown + ": " + std::generic_category().message(ENOENT)},
      {"earlier content of other content", [&] { spit(history, zstd("something else")); },
       "objects/" + from + ".zst: decodes to other content than its name says"},
      {"decodes to other content", listing_other_content,
       shown + ": decodes to other content than the manifest lists"},
  };
  for (const auto& c : cases) {
    c.damage();
    auto problems = publish::verify(key.public_key(), tmp / "out");
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0], c.problem) << c.name;
    spit(patch, good_patch);
    spit(history, good_history);
    spit(tmp / "out/manifest.json", good_manifest);
    spit(tmp / "out/manifest.sig", good_sig);
  }
  // Without the content it starts from a patch is checked by its digest alone.
  fs::remove(history);
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, PruningKeepsTheObjectsOfTheReleasesBeforeTheNewOne) {
  // A file changed through and through at each release: no patch keeps an earlier content.
  std::vector<std::string> contents;
  for (unsigned i = 0; i < 5; ++i) contents.push_back(client_file(64 << 10, 10 + i));
  struct {
    unsigned keep;
    std::vector<int> kept;  // the releases, of five, whose objects stay after the fifth
  } cases[] = {{0, {4}}, {1, {3, 4}}, {2, {2, 3, 4}}, {4, {0, 1, 2, 3, 4}}};
  for (const auto& c : cases) {
    fs::remove_all(tmp / "out");
    for (unsigned i = 0; i < contents.size(); ++i) {
      tmp.write("client/models/big.bin", contents[i]);
      auto summary = publish_now(/*prune=*/true, std::nullopt, 3, c.keep);
      ASSERT_TRUE(summary) << summary.error().text();
      EXPECT_EQ(summary->patches, 0u);
    }
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(fs::exists(object_of(contents[i])), std::ranges::count(c.kept, i) == 1) << c.keep << " " << i;
    std::set<std::string> records;
    for (int i : c.kept) records.insert(std::to_string(i + 1) + ".json");
    EXPECT_EQ(names_in(tmp / "out/releases"), records) << c.keep;
    // Every release kept is whole as its manifest was signed: a launcher that holds it finds
    // every object it names.
    for (int i : c.kept) {
      Manifest kept = read_manifest_text(slurp(tmp / "out/releases" / (std::to_string(i + 1) + ".json")));
      for (const auto& [name, entry] : kept.files)
        EXPECT_TRUE(fs::exists(tmp / "out" / file_request(name, entry))) << c.keep << " " << i << " " << name;
    }
  }
}

TEST_F(PublishTest, BytesAtAnObjectsNameAreNeverWrittenAgain) {
  ASSERT_TRUE(publish_now());
  // An object that does not hold what its name says: the publish stops and leaves it as it is.
  fs::path skin = object_of(slurp(tmp / "client/models/skin.dff"));
  std::string damaged = zstd("other content");
  spit(skin, damaged);
  std::string manifest = slurp(tmp / "out/manifest.json");
  auto refused = publish_now();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fs::relative(skin, tmp / "out").string() + ": decodes to other content than its name says");
  EXPECT_EQ(slurp(skin), damaged);
  EXPECT_EQ(slurp(tmp / "out/manifest.json"), manifest);

  // Two files of one content share one object, made once.
  fs::remove(skin);
  tmp.write("client/models/copy.dff", slurp(tmp / "client/models/skin.dff"));
  auto summary = publish_now();
  ASSERT_TRUE(summary) << summary.error().text();
  Manifest m = read_manifest(tmp / "out");
  EXPECT_EQ(file_request("models/copy.dff", m.files["models/copy.dff"]),
            file_request("models/skin.dff", m.files["models/skin.dff"]));
  EXPECT_EQ(publish::decoded_digest(skin)->first, sha256_hex(slurp(tmp / "client/models/skin.dff")));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, AnUnsignedReleaseIsSignedApartAfterItsSerialAndCountsAreShown) {
  ASSERT_TRUE(publish_now());
  tmp.write("client/drovask-client", "#!/bin/sh\necho game 2\n");
  std::string hex = publish::to_hex(key.public_key());
  int status = 0;
  std::string out =
      run_command(std::string(DROVASK_PUBLISH_BIN) + " publish --unsigned --from '" +
                      (tmp / "client").string() + "' --to '" + (tmp / "out").string() + "' --level 3",
                  &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(out.starts_with("published serial 2 unsigned: 3 files")) << out;
  // No signature stands beside a manifest it does not vouch for.
  EXPECT_FALSE(fs::exists(tmp / "out/manifest.sig"));
  EXPECT_EQ(read_manifest(tmp / "out").serial, 2u);
  std::string verify =
      std::string(DROVASK_PUBLISH_BIN) + " verify --pubkey " + hex + " '" + (tmp / "out").string() + "'";
  run_command(verify, &status);
  EXPECT_EQ(status, 1);

  // Signed where only the manifest is: the key never sees the release folder.
  TempDir signing;
  spit(signing / "manifest.json", slurp(tmp / "out/manifest.json"));
  out = run_command(std::string(DROVASK_PUBLISH_BIN) + " sign --key '" + key_path.string() + "' '" +
                        signing.path().string() + "' < /dev/null",
                    &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, "serial 2: 3 files, 0.2 MiB, 0 patches\nsigned\n");
  fs::copy_file(signing / "manifest.sig", tmp / "out/manifest.sig");
  out = run_command(verify, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());

  struct {
    std::string args;
    const char* message;
  } refused[] = {
      {" publish --from a --to b", "publish needs --key KEY.pem or --unsigned"},
      {" publish --unsigned --key k.pem --from a --to b",
       "publish takes --key KEY.pem or --unsigned, not both"},
      {" sign --key k.pem", "sign needs --key KEY.pem and OUT_DIR"},
      {" verify --pubkey " + hex + " --full out", "--full goes with --url"},
      {" publish --unsigned --from a --to b --keep 3", "--keep goes with --prune"},
  };
  for (const auto& r : refused) {
    out = run_command(std::string(DROVASK_PUBLISH_BIN) + r.args, &status);
    EXPECT_EQ(status, 2) << r.args;
    EXPECT_NE(out.find(r.message), std::string::npos) << r.args << ": " << out;
  }
}

TEST_F(PublishTest, AReleaseFolderOfTheEarlierLayoutIsTakenOverAndItsLaunchersStillServed) {
  // A release as the publisher wrote it before objects: files by path, a patch, the history.
  std::string first = client_file(1 << 20, 1), second = changed(first, 5000, 100, 2);
  std::string third = changed(second, 9000, 100, 3);
  fs::path out = tmp / "out";
  tmp.write("out/files/models/big.bin.zst", zstd(second));
  tmp.write("out/files/drovask-client.zst", zstd(slurp(tmp / "client/drovask-client")));
  tmp.write("out/patches/models/big.bin/" + sha256_hex(first) + ".zst", patch_bytes(first, second));
  tmp.write("out/history/" + sha256_hex(first) + ".zst", zstd(first));
  std::map<std::string, std::string> files{{"models/big.bin", second},
                                           {"drovask-client", slurp(tmp / "client/drovask-client")}};
  std::string earlier = manifest_json(files, 4, {{"models/big.bin", {{first, patch_bytes(first, second)}}}});
  spit(out / "manifest.json", earlier);
  spit(out / "manifest.sig", key.sign(earlier));
  ASSERT_EQ(publish::verify(key.public_key(), out), std::vector<std::string>{});

  fs::remove_all(tmp / "client");
  tmp.write("client/models/big.bin", third);
  tmp.write("client/drovask-client", files["drovask-client"]);
  auto summary = publish_now(/*prune=*/true);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->serial, 5u);
  // Patches from both earlier contents, which the earlier layout held by path and in its history.
  EXPECT_EQ(summary->patches_made, 2u);
  EXPECT_TRUE(fs::exists(patch_between(second, third)));
  EXPECT_TRUE(fs::exists(patch_between(first, third)));
  EXPECT_TRUE(publish::verify(key.public_key(), out).empty());
  // The earlier release stays whole for the launchers that hold it, and is recorded.
  EXPECT_EQ(slurp(out / "releases/4.json"), earlier);
  tmp.write("earlier/manifest.json", earlier);
  tmp.write("earlier/manifest.sig", key.sign(earlier));
  for (const char* rel : {"files", "patches", "history"})
    fs::create_directory_symlink(out / rel, tmp / "earlier" / rel);
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "earlier").empty());

  // Once no release kept names them, the files of the earlier layout go.
  tmp.write("client/drovask-client", "#!/bin/sh\necho game 3\n");
  summary = publish_now(/*prune=*/true, std::nullopt, 3, /*keep=*/0);
  ASSERT_TRUE(summary) << summary.error().text();
  for (const char* rel : {"files", "patches", "history"}) EXPECT_FALSE(fs::exists(out / rel)) << rel;
  EXPECT_TRUE(publish::verify(key.public_key(), out).empty());
}

TEST_F(PublishTest, KilledAtRandomPointsThenOneCleanRunLeavesAWholeReleaseAndNoTemporary) {
  // Enough work that a kill lands anywhere: many files compressed, patches made, a prune.
  for (unsigned i = 0; i < 40; ++i)
    tmp.write("client/models/m" + std::to_string(i) + ".dff", client_file(96 << 10, i));
  ASSERT_TRUE(publish_now());
  for (unsigned i = 0; i < 40; i += 3)
    tmp.write("client/models/m" + std::to_string(i) + ".dff", changed(client_file(96 << 10, i), 4096, 64, i));
  for (unsigned i = 40; i < 60; ++i)
    tmp.write("client/models/m" + std::to_string(i) + ".dff", client_file(96 << 10, i));
  std::string command = std::string(DROVASK_PUBLISH_BIN) + " publish --key '" + key_path.string() +
                        "' --from '" + (tmp / "client").string() + "' --to '" + (tmp / "out").string() +
                        "' --level 9 --prune --keep 0 --patch-history 2";
  std::mt19937 random(7);
  std::map<std::string, int> left;  // what the kills left, by kind
  for (int round = 0; round < 12; ++round) {
    pid_t pid = fork_child(
        [&] { execl("/bin/sh", "sh", "-c", ("exec " + command + " > /dev/null").c_str(), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 600));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    left["temporaries"] += static_cast<int>(temporaries(tmp / "out").size());
    left[fs::exists(tmp / "out/manifest.sig") ? "signed" : "unsigned"]++;
  }
  for (const auto& [kind, count] : left)
    std::cout << "[   NOTE   ] after the kills: " << kind << " " << count << "\n";
  int status = 0;
  std::string out = run_command(command, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
  EXPECT_EQ(temporaries(tmp / "out"), std::vector<std::string>{});
  // Nothing but what the release names and the earlier contents its patches start from.
  Manifest m = read_manifest(tmp / "out");
  std::set<std::string> wanted;
  for (const auto& [name, entry] : m.files) {
    wanted.insert(fs::path(file_request(name, entry)).filename().string());
    for (const Patch& p : m.patches[name]) {
      wanted.insert(fs::path(patch_request(name, entry, p)).filename().string());
      wanted.insert(p.from + ".zst");
    }
  }
  EXPECT_EQ(names_in(tmp / "out/objects"), wanted);
}

// One name, one file, on a Mac's disk too: the launcher's reader refuses a signed manifest of
// these names, and the publisher a client folder of them, in the same words; each name below is
// a file of its own. A Mac (APFS, HFS+) compares names decomposed and without letter case; where
// its two file systems differ (HFS+ keeps "ß" and "ss" apart, APFS's full case folding may not),
// the wider comparison is taken: a publisher renames a file, where a player's install would
// break.
TEST_F(PublishTest, TheLauncherAndThePublisherRefuseTheSameNames) {
  const std::string e_nfc = "caf\xc3\xa9", e_nfd = "cafe\xcc\x81", E_nfc = "CAF\xc3\x89";
  const std::string dotted_I = "\xc4\xb0", dotless_i = "\xc4\xb1", dot_above = "\xcc\x87";
  const std::string eszett =
                        "stra\xc3\x9f"
                        "e",
                    capital_eszett =
                        "STRA\xe1\xba\x9e"
                        "E";
  const std::string one_file = "two names in the manifest are one file on a Mac: ";
  const std::string folder = "a name in the manifest is a folder of another: ";
  struct {
    std::vector<std::string> names;
    std::string error;    // empty: accepted
    bool on_disk = true;  // a folder can hold these names (no other form of a path stands on disk)
  } cases[] = {
      {{"Models/a.bin", "models/a.bin"}, one_file + "Models/a.bin and models/a.bin"},
      {{"README", "readme"}, one_file + "README and readme"},
      {{"models/A.BIN", "Models/b.bin"}, ""},  // two files in one folder, whatever its letter case
      {{e_nfc, e_nfd}, one_file + e_nfd + " and " + e_nfc},
      {{e_nfd + "/x", e_nfc + "/x"}, one_file + e_nfd + "/x and " + e_nfc + "/x"},
      {{E_nfc, e_nfd}, one_file + E_nfc + " and " + e_nfd},
      {{"I", "i"}, one_file + "I and i"},
      {{dotted_I, "i" + dot_above}, one_file + "i" + dot_above + " and " + dotted_I},
      {{dotted_I, "i"}, ""},  // outside Turkish, "İ" is "i" with a dot above, not "i"
      {{dotless_i, "i"}, ""},
      {{dotless_i, "I"}, ""},
      {{eszett, "strasse"}, one_file + "strasse and " + eszett},
      {{capital_eszett, "STRASSE"}, one_file + "STRASSE and " + capital_eszett},
      {{"a\xe2\x80\x8d"
        "b",
        "ab"},
       one_file + "ab and a\xe2\x80\x8d"
                  "b"},  // a zero-width joiner
      {{"P", "p/q.bin"}, folder + "P and p/q.bin"},
      {{"p", "p/q.bin"}, folder + "p and p/q.bin", false},
      {{"Data", "data/x/y"}, folder + "Data and data/x/y"},
      {{"p/q", "p/q.bin", "pq"}, ""},
      {{"x", "x.part", "x:part"}, "a bad path in the manifest: x:part"},
      {{"a//b"}, "a bad path in the manifest: a//b", false},
      {{"./a"}, "a bad path in the manifest: ./a", false},
      {{"a/"}, "a bad path in the manifest: a/", false},
      {{"."}, "a bad path in the manifest: .", false},
      {{"a/./b"}, "a bad path in the manifest: a/./b", false},
      {{"a/../b"}, "a bad path in the manifest: a/../b", false},
      {{"/a"}, "a bad path in the manifest: /a", false},
  };
  for (const auto& c : cases) {
    std::string shown;
    std::map<std::string, std::string> files;
    for (const auto& name : c.names) {
      files[name] = "content of " + name;
      shown += name + " ";
    }
    // The launcher: a properly signed manifest.
    std::string manifest = manifest_json(files);
    auto read = Manifest::verified(manifest, key.sign(manifest), key.public_key());
    EXPECT_EQ(read ? "" : read.error().text(), c.error) << shown;
    if (!c.on_disk) continue;
    // The publisher: a client folder, nothing written when it refuses.
    fs::remove_all(tmp / "names");
    fs::remove_all(tmp / "names-out");
    for (const auto& name : c.names) tmp.write(fs::path("names") / name, files[name]);
    publish::Options options;
    options.from = tmp / "names";
    options.to = tmp / "names-out";
    options.level = 1;
    auto published = publish::publish(key, options);
    EXPECT_EQ(published ? "" : published.error().text(), c.error) << shown;
    if (!c.error.empty()) EXPECT_FALSE(fs::exists(tmp / "names-out")) << shown;
    else EXPECT_TRUE(publish::verify(key.public_key(), tmp / "names-out").empty()) << shown;
  }
}

// A release published before the name rule with names the launchers now refuse does not shut
// the publisher out: the next release, of sound names, goes over it.
TEST_F(PublishTest, AReleaseOfNamesNowRefusedCanBePublishedOver) {
  fs::create_directories(tmp / "out");
  std::string manifest = manifest_json({{"Models/a.bin", "one"}, {"models/a.bin", "other"}}, 4);
  spit(tmp / "out/manifest.json", manifest);
  spit(tmp / "out/manifest.sig", key.sign(manifest));
  auto summary = publish_now();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->serial, 5u);
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}
