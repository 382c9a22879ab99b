#include <gtest/gtest.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "handles.h"
#include "publish/compress.h"
#include "publish/keys.h"
#include "publish/publish.h"
#include "publish/verify.h"
#include "shell/job.h"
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

// A client folder that the publisher cannot read whole is refused, never published in part: the
// entry is named as it lies in the folder (a link as the link, not as what it names), and no
// manifest is written.
TEST_F(PublishTest, RefusesAClientFolderItCannotReadWholeAndWritesNoManifest) {
  const std::string changed_while_read =
      "models/growing.bin: the file changed while it was read: publish again once nothing writes to it";
  struct {
    const char* name;
    std::function<void()> make;
    std::string message;
    bool grows = false;  // the file "models/growing.bin" grows while the publisher runs
  } cases[] = {
      {"a folder it cannot list",
       [&] {
         tmp.write("client/models/secret/a.dff", "a");
         fs::permissions(tmp / "client/models/secret", fs::perms::none);
       },
       "models/secret: a folder that cannot be listed: Permission denied"},
      {"a file it cannot read",
       [&] {
         tmp.write("client/models/locked.dff", "locked");
         fs::permissions(tmp / "client/models/locked.dff", fs::perms::none);
       },
       "models/locked.dff: a file that cannot be read: Permission denied"},
      {"a link to a file, named as the link",
       [&] { fs::create_symlink("../drovask-client", tmp / "client/models/alias"); },
       "models/alias: a symbolic link; publish the file itself"},
      {"a link to a folder", [&] { fs::create_directory_symlink("models", tmp / "client/maps"); },
       "maps: a symbolic link; publish the file itself"},
      {"a link to nothing", [&] { fs::create_symlink("nowhere", tmp / "client/models/gone"); },
       "models/gone: a symbolic link; publish the file itself"},
      {"a file that grows while it is read",
       [&] { tmp.write("client/models/growing.bin", noise(8 << 20, 5)); }, changed_while_read, true},
  };
  const std::string stable[] = {slurp(tmp / "client/drovask-client"), slurp(tmp / "client/models/skin.dff"),
                                ""};
  for (const auto& c : cases) {
    fs::remove_all(tmp / "out");
    c.make();
    std::atomic<bool> done = false;
    std::thread writer;
    if (c.grows) {
      // Appends a little at a time, from before the publish begins until it has ended.
      writer = std::thread([&] {
        std::ofstream out(tmp / "client/models/growing.bin", std::ios::app | std::ios::binary);
        while (!done) {
          out << std::string(4096, 'g') << std::flush;
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto run = [&] {
      publish::Options options;
      options.from = tmp / "client";
      options.to = tmp / "out";
      options.level = 3;
      auto r = publish::publish(key, options);
      return r ? std::string("published") : r.error().text();
    };
    // Where permission bits are obeyed: as root, in a child that has become an ordinary user.
    std::string refused = c.grows ? run() : as_ordinary_user(tmp.path(), run);
    done = true;
    if (writer.joinable()) writer.join();
    EXPECT_EQ(refused, c.message) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "out/manifest.json")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "out/releases")) << c.name;
    EXPECT_EQ(temporaries(tmp / "out"), std::vector<std::string>{}) << c.name;
    // What was compressed before the refusal is of the files that stood still alone.
    std::set<std::string> allowed;
    for (const auto& content : stable) allowed.insert(sha256_hex(content) + ".zst");
    if (fs::exists(tmp / "out/objects")) {
      for (const auto& name : names_in(tmp / "out/objects"))
        EXPECT_TRUE(allowed.contains(name)) << c.name << ": " << name;
    }

    // Mended, the same folder publishes.
    for (const char* rel : {"models/secret", "models/locked.dff"})
      if (fs::exists(tmp / "client" / rel))
        fs::permissions(tmp / "client" / rel, fs::perms::owner_all, fs::perm_options::add);
    for (const char* rel :
         {"models/secret", "models/locked.dff", "models/alias", "maps", "models/gone", "models/growing.bin"})
      fs::remove_all(tmp / "client" / rel);
    EXPECT_TRUE(publish_now()) << c.name;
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

#ifdef __linux__
// A file rewritten in place, at its own size, while the publisher reads it: flipped between two
// versions that differ in their last block by a writer that watches the file's reads (inotify),
// either each time a read of it ends (the digest is taken in one read, the compression is
// another) or every few read calls while one is under way. Whatever the moment, the file is
// refused in the publisher's words, or the object the manifest names holds exactly the content
// of the manifest's digest; and no object in the folder holds other bytes than its name says.
TEST_F(PublishTest, AFileRewrittenAtItsSizeWhileReadIsRefusedOrPublishedAsItsDigestSays) {
  constexpr size_t kSize = 32 << 20, kTail = 64 << 10;
  const std::string first = client_file(kSize, 11);
  const std::string tails[] = {first.substr(kSize - kTail), noise(kTail, 12)};
  const fs::path file = tmp / "client/models/big.bin";
  struct {
    const char* name;
    unsigned every = 0;        // flips at every such read call of one read; 0: when a read ends
    bool after_first = false;  // flips only once the first read of it has ended
  } cases[] = {
      {"when a read ends"},
      {"every third read call", 3},
      {"at each read call after the first read", 1, true},
      {"every seventh read call after the first read", 7, true},
      {"when a read ends, again"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp / "out");
    spit(file, first);
    Fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_GE(inotify_add_watch(watch.get(), file.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
    Fd out(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(out);
    std::atomic<bool> done = false;
    size_t flips = 0;
    std::thread writer([&] {
      size_t calls = 0, reads = 0;
      bool read = false;
      auto flip = [&] {
        const std::string& tail = tails[++flips % 2];
        ASSERT_EQ(::pwrite(out.get(), tail.data(), kTail, kSize - kTail), static_cast<ssize_t>(kTail));
      };
      alignas(inotify_event) char events[4096];
      while (!done) {
        pollfd p{watch.get(), POLLIN, 0};
        if (::poll(&p, 1, 10) <= 0) continue;
        ssize_t n = ::read(watch.get(), events, sizeof events);
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          if (e->mask & IN_OPEN) {
            read = false;
            calls = 0;
          }
          if (e->mask & IN_ACCESS) {
            read = true;
            if (c.every && (!c.after_first || reads > 0) && ++calls % c.every == 0) flip();
          }
          if ((e->mask & IN_CLOSE_NOWRITE) && read) {
            if (!c.every) flip();
            reads++;
          }
        }
      }
    });
    auto r = publish_now();
    done = true;
    writer.join();
    if (!c.every) {
      EXPECT_GT(flips, 0u) << c.name;
    }
    if (!r) {
      EXPECT_EQ(r.error().text(), "models/big.bin: " + std::string(publish::kChangedWhileRead)) << c.name;
      EXPECT_FALSE(fs::exists(tmp / "out/manifest.json")) << c.name;
    } else {
      Manifest manifest = read_manifest(tmp / "out");
      const update::Entry& entry = manifest.files.at("models/big.bin");
      auto decoded =
          publish::decoded_digest(tmp / "out" / update::object_path(update::kObjectsDir, entry.sha256));
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text();
      EXPECT_EQ(decoded->first, entry.sha256) << c.name;
      EXPECT_EQ(decoded->second, kSize) << c.name;
      EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty()) << c.name;
    }
    for (const auto& name : names_in(tmp / "out/objects")) {
      auto decoded = publish::decoded_digest(tmp / "out/objects" / name);
      ASSERT_TRUE(decoded) << c.name << ": " << name;
      EXPECT_EQ(decoded->first + ".zst", name) << c.name;
    }
  }
}
#endif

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

TEST_F(PublishTest, AnObjectThatDoesNotHoldItsNameIsMadeAgainAndOneContentIsOneObject) {
  ASSERT_TRUE(publish_now());
  // What a crash or a faulty disk may leave at an object's name: the next publish makes it again
  // from the client file, in one step, and goes on.
  const std::string content = slurp(tmp / "client/models/skin.dff");
  fs::path skin = object_of(content);
  const std::string whole = slurp(skin);
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"other content", zstd("other content")},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"empty, as a write the disk lost", ""},
      {"not zstd", std::string(whole.size(), 'x')},
  };
  for (const auto& c : cases) {
    spit(skin, c.bytes);
    int status = 0;
    std::string out =
        run_command(std::string(DROVASK_PUBLISH_BIN) + " publish --key '" + key_path.string() + "' --from '" +
                        (tmp / "client").string() + "' --to '" + (tmp / "out").string() + "' --level 3",
                    &status);
    ASSERT_EQ(status, 0) << c.name << ": " << out;
    EXPECT_NE(out.find("\nmade again 1 object that did not hold what its name says\n"), std::string::npos)
        << c.name << ": " << out;
    EXPECT_EQ(publish::decoded_digest(skin)->first, sha256_hex(content)) << c.name;
    EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty()) << c.name;
    EXPECT_EQ(temporaries(tmp / "out"), std::vector<std::string>{}) << c.name;
  }
  auto summary = publish_now();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->remade, 0u);
  EXPECT_EQ(summary->reused, 3u);

  // A patch alike, found when its pair of contents comes back.
  std::string first = client_file(1 << 20, 1), second = changed(first, 5000, 100, 2);
  publish_in_turn(*this, "models/big.bin", {first, second});
  spit(patch_between(first, second), zstd("no patch"));
  publish_in_turn(*this, "models/big.bin", {first, second});
  Manifest m = read_manifest(tmp / "out");
  ASSERT_EQ(m.patches["models/big.bin"].size(), 1u);
  EXPECT_EQ(m.patches["models/big.bin"][0].from, sha256_hex(first));
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
  fs::remove(tmp / "client/models/big.bin");

  // Two files of one content share one object, made once.
  fs::remove(skin);
  tmp.write("client/models/copy.dff", slurp(tmp / "client/models/skin.dff"));
  summary = publish_now();
  ASSERT_TRUE(summary) << summary.error().text();
  m = read_manifest(tmp / "out");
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

namespace {

// The exit status of the child `pid` once it has ended, within `seconds`; -1 for one that did not
// exit by itself (killed then).
int exit_status_within(pid_t pid, std::chrono::seconds seconds) {
  auto deadline = std::chrono::steady_clock::now() + seconds;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Two runs of the tool into one release folder at once, started up to 150 ms apart, round after
// round, with pruning and without, a rollback among them: each run either publishes its release
// whole, under a serial of its own and recorded as it said, or is refused at once in words that
// name the run under way. No release is lost in silence and the folder is whole after each round.
TEST_F(PublishTest, TwoRunsIntoOneReleaseFolderAtOnceNeverLoseARelease) {
  // Enough to compress that two runs started together overlap.
  auto write_client = [&](const std::string& client, unsigned seed) {
    fs::remove_all(tmp / client);
    for (unsigned i = 0; i < 4; ++i)
      tmp.write(client + "/models/m" + std::to_string(i) + ".dff", client_file(4 << 20, seed * 10 + i));
  };
  // What a release holds, by name and digest.
  auto contents_of = [&](const std::string& client) {
    std::map<std::string, std::string> out;
    for (const auto& [name, digest] : files_below(tmp / client)) out[name] = digest;
    return out;
  };
  auto listed = [](const Manifest& m) {
    std::map<std::string, std::string> out;
    for (const auto& [name, entry] : m.files) out[name] = entry.sha256;
    return out;
  };
  const fs::path out = tmp / "out";
  const std::string tool = std::string(DROVASK_PUBLISH_BIN), signer = " --key '" + key_path.string() + "'",
                    options = " --level 12";
  auto publish_from = [&](const std::string& client) {
    return tool + " publish" + signer + options + " --from '" + (tmp / client).string() + "' --to '" +
           out.string() + "'";
  };
  // Two releases there, so that a rollback has one before the one there to go back to.
  for (unsigned seed : {1, 2}) {
    write_client("a", seed);
    ASSERT_EQ(run_command(publish_from("a") + " > /dev/null 2>&1 && echo ok"), "ok\n");
  }

  std::mt19937 random(5);
  std::map<std::string, int> seen;  // how the rounds went, by kind
  std::uint64_t serial = 2;
  for (unsigned round = 0; round < 9; ++round) {
    write_client("a", 10 + round);
    write_client("b", 30 + round);
    std::string prune = round % 3 == 0 ? "" : " --prune";
    struct Run {
      std::string command;
      std::map<std::string, std::string> release;  // what it publishes
      pid_t pid = 0;
      int status = 0;
      std::string said{};
    } runs[2] = {{publish_from("a") + prune, contents_of("a")},
                 {publish_from("b") + prune, contents_of("b")}};
    if (round % 3 == 2) {
      // A rollback to the release before the one there, which a publish beside it keeps.
      runs[1].command = tool + " rollback" + signer + options + prune + " --to " +
                        std::to_string(serial - 1) + " '" + out.string() + "'";
      runs[1].release = listed(read_manifest_text(slurp(out / update::release_record_path(serial - 1))));
    }
    for (unsigned i = 0; i < 2; ++i) {
      std::string command =
          "exec " + runs[i].command + " > '" + (tmp / ("said" + std::to_string(i))).string() + "' 2>&1";
      runs[i].pid = fork_child([&] { execl("/bin/sh", "sh", "-c", command.c_str(), nullptr); });
      if (i == 0) std::this_thread::sleep_for(std::chrono::milliseconds(random() % 151));
    }
    for (auto& run : runs) {
      run.status = exit_status_within(run.pid, std::chrono::seconds(120));
      run.said = slurp(tmp / ("said" + std::to_string(&run - runs)));
    }
    std::set<std::uint64_t> serials;
    for (unsigned i = 0; i < 2; ++i) {
      const Run &run = runs[i], &other = runs[1 - i];
      std::string context = "round " + std::to_string(round) + ", run " + std::to_string(i) + ": " + run.said;
      if (run.status != 0) {
        EXPECT_EQ(run.status, 1) << context;
        EXPECT_EQ(run.said, "drovask-publish: " + out.string() + ": another drovask-publish (pid " +
                                std::to_string(other.pid) +
                                ") is writing this release folder: run this again once it has ended\n")
            << context;
        continue;
      }
      auto at = run.said.find("published serial ");
      ASSERT_NE(at, std::string::npos) << context;
      std::uint64_t said = std::stoull(run.said.substr(at + 17));
      EXPECT_GT(said, serial) << context;
      EXPECT_TRUE(serials.insert(said).second) << context;
      // Its release is the one recorded under its serial, and every object it names holds it.
      Manifest recorded = read_manifest_text(slurp(out / update::release_record_path(said)));
      EXPECT_EQ(listed(recorded), run.release) << context;
      for (const auto& [name, entry] : recorded.files) {
        auto decoded = publish::decoded_digest(out / update::object_path(update::kObjectsDir, entry.sha256));
        EXPECT_TRUE(decoded && decoded->first == entry.sha256) << context << name;
      }
    }
    ASSERT_FALSE(serials.empty()) << "round " << round << ": neither run published";
    seen[serials.size() == 2 ? "both published, one after the other" : "one refused"]++;
    serial = *serials.rbegin();
    EXPECT_EQ(read_manifest(out).serial, serial) << round;
    EXPECT_EQ(publish::verify(key.public_key(), out), std::vector<std::string>{}) << round;
  }
  for (const auto& [kind, count] : seen)
    std::cout << "[   NOTE   ] rounds where " << kind << ": " << count << "\n";
  EXPECT_EQ(temporaries(out), std::vector<std::string>{});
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

// A rollback publishes an earlier release's files again under the next serial: nothing is
// compressed, the objects of every release stay as they were, and a changed file gets a patch
// from the content the bad release has back to the earlier one.
TEST_F(PublishTest, ARollbackPublishesAnEarlierReleaseAgainWithPatchesBackAndCompressesNothing) {
  std::string first = client_file(1 << 20, 1), second = changed(first, 5000, 100, 2);
  publish_in_turn(*this, "models/big.bin", {first, second});
  std::map<std::string, std::string> before;
  for (auto& e : fs::directory_iterator(tmp / "out/objects")) before[e.path().filename()] = slurp(e.path());
  const std::string tool = std::string(DROVASK_PUBLISH_BIN) + " rollback --key '" + key_path.string() + "' ";
  const std::string out = " '" + (tmp / "out").string() + "'";
  int status = 0;
  std::string said = run_command(tool + "--to 1 --level 3" + out, &status);
  ASSERT_EQ(status, 0) << said;
  EXPECT_TRUE(said.starts_with("published serial 3, the files of serial 1: 4 files (0 compressed, 4 reused)"))
      << said;
  EXPECT_NE(said.find("\na player on serial 2 downloads "), std::string::npos) << said;
  EXPECT_NE(said.find(" (1 file, 1 of them by patch); a new player "), std::string::npos) << said;

  Manifest back = read_manifest(tmp / "out"), good = read_manifest_text(slurp(tmp / "out/releases/1.json"));
  EXPECT_EQ(back.serial, 3u);
  EXPECT_EQ(back.files, good.files);
  ASSERT_EQ(back.patches["models/big.bin"].size(), 1u);
  EXPECT_EQ(back.patches["models/big.bin"][0].from, sha256_hex(second));
  // Nothing made but that patch; nothing that stood was written.
  std::set<std::string> objects;
  for (const auto& [name, bytes] : before) {
    objects.insert(name);
    EXPECT_EQ(slurp(tmp / "out/objects" / name), bytes) << name;
  }
  objects.insert(patch_between(second, first).filename());
  EXPECT_EQ(names_in(tmp / "out/objects"), objects);
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());

  // A player on the bad release patches back; one who kept the good release has nothing to do.
  TestServer http;
  http.put_tree("/game/macos", tmp / "out");
  http.start();
  Server server(http.url("/game/macos"));
  auto manifest = server.manifest(key.public_key());
  ASSERT_TRUE(manifest) << manifest.error().text();
  TempDir bad, kept;
  for (auto& e : fs::recursive_directory_iterator(tmp / "client"))
    if (e.is_regular_file()) {
      std::string rel = fs::relative(e.path(), tmp / "client").generic_string();
      bad.write(rel, slurp(e.path()));
      kept.write(rel, rel == "models/big.bin" ? first : slurp(e.path()));
    }
  ASSERT_EQ(manifest->stale(bad.path()), std::vector<std::string_view>{"models/big.bin"});
  const Patch* patch = manifest->patch_from("models/big.bin", sha256_hex(second));
  ASSERT_NE(patch, nullptr);
  ASSERT_TRUE(server.patch(*manifest, "models/big.bin", bad.path(), *patch));
  EXPECT_EQ(slurp(bad / "models/big.bin"), first);
  EXPECT_TRUE(manifest->stale(kept.path()).empty());

  // What it refuses, writing nothing.
  std::string client_object = "objects/" + sha256_hex(slurp(tmp / "client/drovask-client")) + ".zst";
  std::string skin_object = object_of(slurp(tmp / "client/models/skin.dff")).filename();
  const std::string client_bytes = slurp(tmp / "out" / client_object);
  struct {
    const char* name;
    std::function<void()> make;
    std::string args;
    int status;
    std::string message;
  } refused[] = {
      {"the release in the folder", [] {}, "--to 3", 1,
       "release 3 cannot be published again: not a release before the one in " + (tmp / "out").string() +
           " (3)"},
      {"a later one", [] {}, "--to 7", 1, "release 7 cannot be published again: not a release before"},
      {"one no longer recorded", [&] { fs::remove(tmp / "out/releases/2.json"); }, "--to 2", 1,
       "release 2 cannot be published again: releases/2.json: No such file or directory"},
      {"an object gone", [&] { fs::remove(tmp / "out" / client_object); }, "--to 1", 1,
       "release 1 cannot be published again: drovask-client: " + client_object +
           ": No such file or directory"},
      {"an object damaged",
       [&] {
         spit(tmp / "out" / client_object, client_bytes);
         spit(tmp / "out/objects" / skin_object, zstd("other"));
       },
       "--to 1", 1, "objects/" + skin_object + ": decodes to other content than its name says"},
      {"no serial", [] {}, "--to x", 2, "--to takes the serial of an earlier release"},
      {"a client folder", [] {}, "--to 1 --from client", 2, "rollback takes no --from"},
  };
  for (const auto& r : refused) {
    r.make();
    std::string manifest_before = slurp(tmp / "out/manifest.json");
    said = run_command(tool + r.args + out, &status);
    EXPECT_EQ(status, r.status) << r.name << ": " << said;
    EXPECT_TRUE(said.starts_with("drovask-publish: " + r.message)) << r.name << ": " << said;
    EXPECT_EQ(slurp(tmp / "out/manifest.json"), manifest_before) << r.name;
  }
}

// The cost that publish says is what launchers then download: a player who holds the release
// before, by patch where one is listed, and a new player.
TEST_F(PublishTest, TheCostItSaysIsWhatLaunchersDownload) {
  std::string big = client_file(1 << 20, 1);
  tmp.write("client/models/big.bin", big);
  ASSERT_TRUE(publish_now());
  TestServer http;
  http.put_tree("/game/macos", tmp / "out");
  http.start();
  make_sa(tmp / "sa");
  // The whole job of the launcher whose home is below `player`; the bytes of objects it was sent.
  auto launch = [&](const std::string& player) {
    ScopedEnv home("HOME", (tmp / player).string());
    shell::JobSettings settings;
    settings.download_url = http.url("/game");
    settings.keys = {key.public_key()};
    auto [tx, rx] = shell::make_channel<shell::Progress>();
    http.clear_requests();
    shell::run_job(settings, tmp / "sa", std::move(tx));
    bool ready = false;
    for (auto got = rx.try_receive(); got.message; got = rx.try_receive())
      ready = ready || std::holds_alternative<shell::Progress::Ready>(got.message->value);
    EXPECT_TRUE(ready) << player;
    std::uint64_t sent = 0;
    for (const auto& l : http.log())
      if (l.path.find("/objects/") != std::string::npos) sent += l.sent;
    return sent;
  };
  launch("behind");

  // A file changed a little, one changed whole, one added, one gone, one the same.
  tmp.write("client/models/big.bin", changed(big, 300000, 4096, 3));
  tmp.write("client/drovask-client", "#!/bin/sh\necho game 2\n");
  tmp.write("client/text/new.txt", "new in the second release");
  fs::remove(tmp / "client/data/empty.txt");
  auto summary = publish_now();
  ASSERT_TRUE(summary) << summary.error().text();
  ASSERT_TRUE(summary->cost.behind);
  EXPECT_EQ(summary->cost.behind->serial, 1u);
  EXPECT_EQ(summary->cost.behind->files, 3u);
  EXPECT_EQ(summary->cost.behind->patched, 1u);
  EXPECT_EQ(summary->cost.fresh_files, 4u);
  http.put_tree("/game/macos", tmp / "out");
  EXPECT_EQ(launch("behind"), summary->cost.behind->bytes);
  EXPECT_EQ(launch("new"), summary->cost.fresh);
}

// The name rule holds within one release: across releases a name may be a file, then a folder,
// then a file again, and a folder may become a file.
TEST_F(PublishTest, AcceptsAClientFolderWhoseShapeChangesAcrossReleases) {
  fs::remove_all(tmp / "client");
  std::vector<std::map<std::string, std::string>> releases = {
      {{"extras", "a file"}, {"maps/a/b.dat", "deep"}, {"drovask-client", "1"}},
      {{"extras/readme.txt", "now a folder"}, {"maps/a", "a folder become a file"}, {"drovask-client", "2"}},
      {{"extras", "a file again"}, {"maps/a/b.dat", "a folder again"}, {"drovask-client", "3"}},
  };
  for (size_t i = 0; i < releases.size(); ++i) {
    fs::remove_all(tmp / "client");
    for (const auto& [name, content] : releases[i]) tmp.write("client/" + name, content);
    auto summary = publish_now(/*prune=*/true);
    ASSERT_TRUE(summary) << i << ": " << summary.error().text();
    Manifest m = read_manifest(tmp / "out");
    std::map<std::string, std::string> listed;
    for (const auto& [name, entry] : m.files) listed[name] = entry.sha256;
    std::map<std::string, std::string> wanted;
    for (const auto& [name, content] : releases[i]) wanted[name] = sha256_hex(content);
    EXPECT_EQ(listed, wanted) << i;
    EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty()) << i;
  }
  // And back: the first release, published again over the third.
  publish::Options options;
  options.to = tmp / "out";
  options.level = 3;
  auto back = publish::roll_back(&key, options, 1);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}

TEST_F(PublishTest, ARollbackKilledAtRandomPointsThenRunOnceLeavesAWholeReleaseAndNoTemporary) {
  for (unsigned i = 0; i < 40; ++i)
    tmp.write("client/models/m" + std::to_string(i) + ".dff", client_file(96 << 10, i));
  ASSERT_TRUE(publish_now());
  for (unsigned i = 0; i < 40; i += 2)
    tmp.write("client/models/m" + std::to_string(i) + ".dff", changed(client_file(96 << 10, i), 4096, 64, i));
  ASSERT_TRUE(publish_now());
  std::string command = std::string(DROVASK_PUBLISH_BIN) + " rollback --key '" + key_path.string() +
                        "' --to 1 --level 9 '" + (tmp / "out").string() + "'";
  std::mt19937 random(11);
  int temporaries_left = 0;
  for (int round = 0; round < 10; ++round) {
    pid_t pid = fork_child(
        [&] { execl("/bin/sh", "sh", "-c", ("exec " + command + " > /dev/null 2>&1").c_str(), nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 200));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    temporaries_left += static_cast<int>(temporaries(tmp / "out").size());
  }
  std::cout << "[   NOTE   ] after the kills: temporaries " << temporaries_left << "\n";
  int status = 0;
  std::string out = run_command(command, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
  EXPECT_EQ(temporaries(tmp / "out"), std::vector<std::string>{});
  Manifest m = read_manifest(tmp / "out"), good = read_manifest_text(slurp(tmp / "out/releases/1.json"));
  EXPECT_EQ(m.files, good.files);
  // Nothing but what the releases recorded name: a killed run's patches are those a rollback lists.
  std::set<std::string> wanted;
  for (const auto& record : names_in(tmp / "out/releases")) {
    Manifest r = read_manifest_text(slurp(tmp / "out/releases" / record));
    for (const auto& [name, entry] : r.files) {
      wanted.insert(fs::path(file_request(name, entry)).filename().string());
      for (const Patch& p : r.patches[name])
        wanted.insert(fs::path(patch_request(name, entry, p)).filename().string());
    }
  }
  EXPECT_EQ(names_in(tmp / "out/objects"), wanted);
}

// A signature that does not match is told apart by the releases the folder records: a manifest
// paired with another release's signature, or a signature of none of them.
TEST_F(PublishTest, VerifyTellsAnotherReleasesSignatureFromOneOfNoRelease) {
  ASSERT_TRUE(publish_now());
  tmp.write("client/drovask-client", "#!/bin/sh\necho game 2\n");
  ASSERT_TRUE(publish_now());
  const std::string mismatch = "the manifest's signature does not match: ";
  const std::string none =
      mismatch +
      "manifest.sig is the signature of no release this folder records: another key made it, or it signs a "
      "manifest the folder never held";
  SecretKey other = SecretKey::generate().value();
  struct {
    const char* name;
    std::string signature;
    const SecretKey* verifier;
    std::string problem;
  } cases[] = {
      {"the first release's signature", key.sign(slurp(tmp / "out/releases/1.json")), &key,
       mismatch + "manifest.json is release 2, manifest.sig is the signature of release 1 (releases/1.json)"},
      {"checked with another key", slurp(tmp / "out/manifest.sig"), &other, none},
      {"signed with another key", other.sign(slurp(tmp / "out/manifest.json")), &key, none},
      {"of a manifest never published", key.sign(R"({"files":{}})"), &key, none},
  };
  const std::string good = slurp(tmp / "out/manifest.sig");
  for (const auto& c : cases) {
    spit(tmp / "out/manifest.sig", c.signature);
    EXPECT_EQ(publish::verify(c.verifier->public_key(), tmp / "out"), std::vector<std::string>{c.problem})
        << c.name;
    // The same for what is about to go up, before anything is asked of the server.
    publish::Hosted hosted;
    hosted.local = tmp / "out";
    EXPECT_EQ(
        publish::verify_hosted(std::vector{c.verifier->public_key()}, "http://127.0.0.1:9/game", hosted),
        std::vector<std::string>{c.problem})
        << c.name;
  }
  spit(tmp / "out/manifest.sig", good);
  EXPECT_TRUE(publish::verify(key.public_key(), tmp / "out").empty());
}
