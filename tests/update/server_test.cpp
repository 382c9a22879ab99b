#include "update/server.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support.h"
#include "update/path_rule.h"
#include "user_agent.h"

using update::Entry;
using update::Manifest;
using update::path_allowed;
using update::Server;

namespace {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { http.start(); }

  // A manifest holding `name` with the digest of `content`, served at files/<name>.zst.
  Manifest serve(const std::string& name, const std::string& content, const std::string& body) {
    http.put("/files/" + name + ".zst", body);
    Manifest m;
    m.files[name] = Entry{content.size(), sha256_hex(content), body.size()};
    return m;
  }

  TempDir tmp;
  TestServer http;
  Signer signer;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(ServerTest, RequestsGoBelowTheBase) {
  http.publish("/game/macos", {{"a/b.dat", "bee"}}, signer);
  Server server(http.url("/game/macos"));
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(server.fetch(*m, "a/b.dat", tmp.path()));
  EXPECT_EQ(http.requests(),
            (std::vector<std::string>{"/game/macos/manifest.json", "/game/macos/manifest.sig",
                                      "/game/macos/files/a/b.dat.zst"}));
  EXPECT_EQ(slurp(tmp / "a/b.dat"), "bee");
  auto ports = http.client_ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_TRUE(ports[0] == ports[1] && ports[1] == ports[2])
      << "the three requests did not share a connection";
}

TEST_F(ServerTest, EveryRequestNamesTheLauncherItsMachineAndItsHttpLibrary) {
  http.publish("/game/macos", {{"a", "a"}}, signer);
  Server server(http.url("/game/macos"));
  auto m = server.manifest(signer.key());
  ASSERT_TRUE(m);
  ASSERT_TRUE(server.fetch(*m, "a", tmp.path()));
  std::string expected = product_token() + " libcurl/" + curl_version_info(CURLVERSION_NOW)->version;
  ASSERT_EQ(http.log().size(), 3u);
  for (const auto& l : http.log()) EXPECT_EQ(l.user_agent, expected) << l.path;
  EXPECT_TRUE(expected.starts_with("VelmorDrovask/")) << expected;
}

TEST_F(ServerTest, MissingManifestStopsBeforeTheSignature) {
  Server server(http.url("/game/macos"));
  auto m = server.manifest(signer.key());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().outer(), "manifest.json");
  EXPECT_NE(m.error().text().find("404"), std::string::npos) << m.error().text();
  EXPECT_EQ(http.requests(), std::vector<std::string>{"/game/macos/manifest.json"});
}

// r/n answers after n redirects in a row.
TEST_F(ServerTest, FollowsFourRedirectsButNotFive) {
  TestServer redirecting;
  redirecting.raw().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) res.set_content("arrived", "application/octet-stream");
    else res.set_redirect("/r/" + std::to_string(n - 1));
  });
  redirecting.start();
  Server server(redirecting.url());
  EXPECT_EQ(server.get("r/4").value(), "arrived");
  auto five = server.get("r/5");
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().outer(), "r/5");
  EXPECT_EQ(five.error().text(), "r/5: Maximum (4) redirects followed");
}

TEST_F(ServerTest, GzipIsUndone) {
  std::string text(100000, 'a');
  std::string packed = gzip(text);
  ASSERT_LT(packed.size(), text.size());
  TestServer plain;
  plain.raw().Get("/text", [&](const httplib::Request& req, httplib::Response& res) {
    // Only a client that says it takes gzip gets it.
    if (req.get_header_value("Accept-Encoding").find("gzip") == std::string::npos) return;
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/octet-stream");
  });
  plain.start();
  EXPECT_EQ(Server(plain.url()).get("text").value(), text);
}

TEST_F(ServerTest, HttpsTrustsOnlyTheBuiltInRootsAndWhatATestAdds) {
  auto [cert, key] = make_certificate(tmp.path(), "local");
  TestServer https(cert, key);
  https.put("/x", "secret");
  https.start();
  auto refused = Server(https.url()).get("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "x");
  EXPECT_EQ(Server(https.url(), slurp(cert)).get("x").value(), "secret");
}

TEST_F(ServerTest, DecodesZstandardsOwnFrames) {
  fs::path frames_dir = testdata() / "zstd/good";
  std::istringstream listing(slurp(frames_dir / "DECODED.sha256"));
  std::string digest, file;
  std::uint64_t size = 0;
  int frames = 0;
  while (listing >> digest >> size >> file) {
    ++frames;
    http.put("/files/" + file + ".zst", slurp(frames_dir / file));
    Manifest m;
    m.files[file] = Entry{size, digest, 0};
    auto fetched = Server(http.url()).fetch(m, file, tmp.path());
    ASSERT_TRUE(fetched) << file << ": " << fetched.error().text();
    EXPECT_EQ(fs::file_size(tmp / file), size) << file;
  }
  EXPECT_EQ(frames, 3);
}

TEST_F(ServerTest, PathRuleRefusesClimbingAndAbsoluteNames) {
  struct {
    std::string name;
    bool allowed;
  } cases[] = {
      {"", false},
      {"/etc/x", false},
      {"\\x", false},
      {"c:x", false},
      {"a/b:c", false},
      {"..", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"a\\..\\b", false},
      {"..\\x", false},
      {"a/..\\b", false},
      {"a/.../b", true},
      {"..a/b", true},
      {"a..", true},
      {"a\\b", true},
      {"x", true},
      {".x", true},
      {"a/.b", true},
      // One form for each path: none of these is the only name of its file.
      {".", false},
      {"./x", false},
      {"a/./b", false},
      {"a/.", false},
      {"a//b", false},
      {"a/", false},
      {"a/b/", false},
      // A Mac's file systems take UTF-8 names alone.
      {"caf\xe9", false},
      {"caf\xc3\xa9", true},
      // A NUL would cut the name short for the file system and the URL: "a" in place of "a\0b".
      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_allowed(c.name), c.allowed) << c.name;
    Manifest m;
    m.files[c.name] = Entry{1, sha256_hex("z"), 0};
    if (!c.allowed) {
      http.clear_requests();
      auto r = Server(http.url()).fetch(m, c.name, tmp.path());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "a bad path in the manifest: " + c.name);
      EXPECT_TRUE(http.requests().empty()) << c.name;
    }
  }
  // Absence is told before the path rule, again without a request.
  auto absent = Server(http.url()).fetch(Manifest{}, "../x", tmp.path());
  EXPECT_EQ(absent.error().text(), "../x is not in the manifest");
  EXPECT_TRUE(http.requests().empty());
}

TEST_F(ServerTest, AcceptedOddNamesLandBelowTheDirectory) {
  for (std::string name : {"a/.../b", "..a/b", "a/.c", "a\\b"}) {
    auto m = serve(name, "odd", zstd("odd"));
    auto r = Server(http.url()).fetch(m, name, tmp.path());
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    EXPECT_EQ(slurp(tmp / name), "odd") << name;
  }
}

TEST_F(ServerTest, FetchInstallsThroughAPartFile) {
  // Missing parents are created, two frames give both parts, the result is 0755 and a
  // read-only earlier file is replaced.
  fs::create_directories(tmp / "deep/er");
  spit(tmp / "deep/er/file.bin", "old");
  chmod((tmp / "deep/er/file.bin").c_str(), 0444);
  auto m = serve("deep/er/file.bin", "first|second", zstd("first|") + zstd("second"));
  ASSERT_TRUE(Server(http.url()).fetch(m, "deep/er/file.bin", tmp.path()));
  EXPECT_EQ(slurp(tmp / "deep/er/file.bin"), "first|second");
  EXPECT_EQ(mode_of(tmp / "deep/er/file.bin"), 0755u);
  EXPECT_EQ(temporaries(tmp.path()), std::vector<std::string>{});

  auto fresh = serve("new/dirs/here.txt", "x", zstd("x"));
  mode_t old = umask(022);
  ASSERT_TRUE(Server(http.url()).fetch(fresh, "new/dirs/here.txt", tmp.path()));
  umask(old);
  EXPECT_EQ(mode_of(tmp / "new/dirs"), 0755u);
}

TEST_F(ServerTest, FailuresLeaveWhatTheyShould) {
  std::string good = zstd(std::string(50000, 'q') + "tail");
  struct {
    const char* name;
    std::string body;
    std::string content;  // what the manifest's digest is of
    std::string error;    // the whole text
  } cases[] = {
      // Sound as far as it goes: cut short at every try.
      {"empty", "", "x", "files/empty.zst: the answer ended after 0 bytes, before the file did"},
      // Sound as far as it goes, and all the server has: asked for the rest and afresh, in vain.
      {"truncated", good.substr(0, good.size() - 5), std::string(50000, 'q') + "tail",
       "truncated: the file came damaged"},
      {"garbage", "not zstd at all", "x", "garbage: Unknown frame descriptor"},
      {"damaged", zstd("other"), "expected", "damaged: the file came damaged"},
  };
  TempDir kept;
  for (const auto& c : cases) {
    spit(tmp / c.name, "previous");
    auto m = serve(c.name, c.content, c.body);
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, c.name, tmp.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error);
    // A refused download leaves no part file behind.
    EXPECT_EQ(temporaries(tmp.path()), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(slurp(tmp / c.name), "previous") << c.name;
  }
  // A missing file on the server: its path as context. Neither it nor a damaged file leaves
  // the folders it would have gone into.
  Manifest m;
  m.files["gone/below/file"] = Entry{1, sha256_hex("z"), 0};
  auto r = Server(http.url()).fetch(m, "gone/below/file", tmp.path());
  EXPECT_EQ(r.error().outer(), "files/gone/below/file.zst");
  EXPECT_FALSE(fs::exists(tmp / "gone"));
  auto damaged = serve("new/below/file", "expected", zstd("other"));
  EXPECT_FALSE(Server(http.url()).fetch(damaged, "new/below/file", tmp.path()));
  EXPECT_FALSE(fs::exists(tmp / "new"));
  EXPECT_EQ(temporaries(tmp.path()), std::vector<std::string>{});
}

TEST_F(ServerTest, AManifestWithTwoNamesOfOneFileIsRefusedBeforeAnyFileIsAskedFor) {
  http.publish("/game/macos", {{"Models/a.bin", "one"}, {"models/a.bin", "other"}, {"x", "x"}}, signer);
  Server server(http.url("/game/macos"));
  auto m = server.manifest(signer.key());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(),
            "two names in the manifest are one file on a Mac: Models/a.bin and models/a.bin");
  EXPECT_EQ(http.requests(),
            (std::vector<std::string>{"/game/macos/manifest.json", "/game/macos/manifest.sig"}));
}

// Whatever libzstd's default limits accept is installed, as the zstd tool writes it: with and
// without a content size (from a pipe it names none, and a window of the level's size), at the
// highest levels, with long-distance matching, several frames in a row. A small file is decoded
// into a buffer of its own size, a larger one through the window its frames declare.
TEST_F(ServerTest, EveryFrameTheZstdToolMakesIsInstalled) {
  // Text that every level shrinks quickly, the highest included; the large file just past what
  // is decoded whole.
  auto content = [](size_t size, int seed) {
    std::string out;
    for (int i = 0; out.size() < size; ++i) out += "texture " + std::to_string((i * seed) % 5000) + " ";
    out.resize(size);
    return out;
  };
  const std::string small = content(200 << 10, 1), large = content((9 << 20) + 12345, 3),
                    other = content(300 << 10, 7);
  const fs::path sources = tmp / "sources";
  fs::create_directories(sources);
  spit(sources / "small", small);
  spit(sources / "large", large);
  spit(sources / "other", other);
  struct {
    const char* name;
    std::string command;  // {} stands for the source file
    bool of_large;        // also made of the large file
  } cases[] = {
      {"from a file, level 1", "zstd -q -1 -c {}", true},
      {"from a file, level 19", "zstd -q -19 -c {}", true},
      {"from a pipe, level 1", "cat {} | zstd -q -1", true},
      {"from a pipe, level 19", "cat {} | zstd -q -19", true},
      {"from a file, --ultra -22", "zstd -q --ultra -22 -c {}", true},
      {"from a file, --long=27", "zstd -q --long=27 -c {}", true},
      // 128 MiB of window for a small file: decoded in its own 200 KiB. For the large file that
      // is more than its size could use (refused: ConnectionTest).
      {"from a pipe, --long=27", "cat {} | zstd -q --long=27", false},
      {"two frames in a row, the second from a pipe",
       "zstd -q -c {}; cat " + (sources / "other").string() + " | zstd -q", true},
  };
  for (const auto& c : cases) {
    for (const char* source : {"small", "large"}) {
      bool is_large = std::string_view(source) == "large";
      if (is_large && !c.of_large) continue;
      std::string command = c.command;
      command.replace(command.find("{}"), 2, (sources / source).string());
      std::string body = output_of(command);
      std::string expected =
          (is_large ? large : small) + (command.find("; cat") != std::string::npos ? other : "");
      std::string name = std::string("z/") + source;
      auto m = serve(name, expected, body);
      auto fetched = Server(http.url()).fetch(m, name, tmp / "game");
      ASSERT_TRUE(fetched) << c.name << ", " << source << ": " << fetched.error().text();
      EXPECT_TRUE(slurp(tmp / "game" / name) == expected) << c.name << ", " << source;
    }
  }
  EXPECT_EQ(temporaries(tmp / "game"), std::vector<std::string>{});
}
