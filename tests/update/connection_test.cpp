// Downloads over a connection that misbehaves: a real server in the test that stalls, cuts,
// sends without end, lies about lengths, ignores ranges or fails for a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <random>
#include <thread>

#include "handles.h"
#include "log.h"
#include "support.h"
#include "update/download.h"
#include "update/server.h"

using update::Entry;
using update::kManifestLimit;
using update::Manifest;
using update::Server;
using update::Timing;

namespace {

using namespace std::chrono_literals;

// Content that zstd shrinks to about half (or, with 256 values, not at all), so that its
// compressed form is long enough to cut.
std::string sample(size_t size, unsigned seed = 1, unsigned values = 16) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() % values);
  return out;
}

// A zstd skippable frame: it decodes to nothing at all.
std::string skippable(size_t payload) {
  std::string frame = {'\x50', '\x2a', '\x4d', '\x18'};
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((payload >> (8 * i)) & 0xff);
  return frame + std::string(payload, 's');
}

std::uint64_t free_bytes(const fs::path& dir) {
  struct statvfs st {};
  statvfs(dir.c_str(), &st);
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { http.start(); }

  // A manifest holding `name` with the digest and size of `content`; the server has `body`
  // (by default, `content` compressed) at files/<name>.zst.
  Manifest serve(const std::string& name, const std::string& content, std::optional<std::string> body = {}) {
    std::string served = body ? *body : zstd(content);
    http.put(file(name), served);
    Manifest m;
    m.files[name] = Entry{content.size(), sha256_hex(content), served.size()};
    return m;
  }

  static std::string file(const std::string& name) { return "/files/" + name + ".zst"; }

  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& l : http.log()) out.push_back(l.range);
    return out;
  }

  // Nothing of a download is left but what it installed.
  void expect_nothing_left(const std::string& name) {
    EXPECT_EQ(temporaries(game.path()), std::vector<std::string>{}) << name;
    EXPECT_TRUE(fs::is_empty(kept.path())) << name;
  }

  TempDir game, kept;
  TestServer http;
};

}  // namespace

TEST_F(ConnectionTest, EndlessDataIsRefused) {
  // Where root can mount one, the game directory is a small file system that any of these
  // bodies, written out, would fill.
  SmallFs small(game.path(), "size=4m");
  const std::string five = "hello";
  std::string zeros = zstd(std::string(1 << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 20; ++i) bomb += zeros;  // 20 MiB of zeros for an entry of 5 bytes
  // 200 KiB of zeros in 817 bytes, through the smallest window, which the entry's size allows.
  std::string small_bomb = zstd_unsized(std::string(200 << 10, '\0'), 10);
  const std::uint64_t bound = ZSTD_compressBound(5) + 1024;
  const std::string longer = "files/x.zst: longer than " + std::to_string(bound) + " bytes";
  struct {
    const char* name;
    std::string body;
    Answer answer;
    std::string error;
  } cases[] = {
      // Each frame names its size, 1 MiB: refused as soon as the first header has come.
      {"zstd bomb",
       bomb,
       {},
       "x: the file came damaged: a frame of 1048576 bytes where 5 are left of the file's 5"},
      {"zstd bomb in a small window", small_bomb, {}, "x: decodes to more than 5 bytes"},
      {"endless frames",
       zstd(five),
       {.endless = true},
       "x: the file came damaged: a frame of 5 bytes where 0 are left of the file's 5"},
      {"endless frames that decode to nothing", skippable(1000), {.endless = true}, longer},
      // Never asked for, so never undone: its length is refused before any of it is read.
      {"gzip bomb", gzip(std::string(1 << 20, '\0'), 64), {.encoding = "gzip"}, longer},
      {"absurd Content-Length", zstd(five), {.length = 100000000000}, longer},
  };
  for (const auto& c : cases) {
    http.clear_requests();
    spit(game / "x", "installed before");
    std::uint64_t room = free_bytes(game.path());
    Manifest m = serve("x", five, c.body);
    http.answer(file("x"), {c.answer});
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    // Refused, not retried; the server stopped being read long before the end.
    auto log = http.log();
    EXPECT_EQ(log.size(), 1u) << c.name;
    EXPECT_LT(http.sent(file("x")), 32u << 20) << c.name;
    EXPECT_EQ(slurp(game / "x"), "installed before") << c.name;
    expect_nothing_left("x");
    if (small.mounted()) {
      EXPECT_EQ(free_bytes(game.path()), room) << c.name;
    }
  }
}

TEST_F(ConnectionTest, AFrameThatAsksForMoreThanItsFileNeedsIsRefusedAsDamaged) {
  // A file too large to be decoded in a buffer of its own size (9 MiB), in frames whose headers
  // ask for more than it needs: a 128 MiB window, as `zstd --long=27` streams it from a pipe, when
  // its size rounded up is 16 MiB; more content than it has; less content than it has.
  std::string content = sample(9 << 20, 1, 4);
  std::string longer = sample((9 << 20) + 1, 1, 4);
  TempDir source;
  spit(source / "in", content);
  std::string wide = output_of("zstd -q -c --long=27 < '" + (source / "in").string() + "'");
  struct {
    const char* name;
    std::string body;
    std::string error;
    bool by_header;  // refused at its header, so that kept bytes of it are refused too
  } headers[] = {
      {"a window of 128 MiB", wide, "x: the file came damaged: Frame requires too much memory for decoding",
       true},
      {"a byte more than signed", zstd(longer, 1),
       "x: the file came damaged: a frame of 9437185 bytes where 9437184 are left of the file's 9437184",
       true},
      // Sound as far as it goes (another frame could follow), in a whole answer that came as it
      // announced itself: damaged once the server has no more of it.
      {"a byte less than signed", zstd(content.substr(1), 1), "x: the file came damaged", false},
  };
  for (const auto& h : headers) {
    for (bool kept_before : {false, true}) {
      if (kept_before && !h.by_header) continue;
      std::string name =
          std::string(h.name) + (kept_before ? ", its first bytes kept by an earlier run" : "");
      http.clear_requests();
      spit(game / "x", "installed before");
      Manifest m = serve("x", content, h.body);
      if (kept_before) spit(kept / (m.files["x"].sha256 + ".zst"), "\n" + h.body.substr(0, 100));
      auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().text(), h.error) << name;
      EXPECT_EQ(r.error().outer(), "x") << name;
      // Damaged content: asked once from its first byte, not tried again, nothing kept; or, for
      // bytes that could be a start, the rest asked for once.
      std::string rest = "bytes=" + std::to_string(h.body.size()) + "-";
      std::vector<std::string> asked{""};
      if (!h.by_header) asked = {"", rest};
      EXPECT_EQ(ranges(), asked) << name;
      EXPECT_EQ(slurp(game / "x"), "installed before") << name;
      expect_nothing_left("x");
    }
  }
}

TEST_F(ConnectionTest, StallsEndWithinTheTimeOut) {
  // The launcher's rule made quick: 8 KiB in any second.
  Timing timing = kQuick;
  timing.stall_floor = 8 * 1024;
  const std::string stalled = "files/x.zst: stalled: less than 8 KiB in the last 1 s";
  std::string content = sample(200000, 1, 256);
  struct {
    const char* name;
    Answer answer;
    std::string error;  // empty: the file comes
    int status;         // as the log tells the last try
  } cases[] = {
      // The wait for the first byte counts too.
      {"no answer at all", {.silent = true}, stalled, 0},
      {"the headers, then nothing", {.stall_after = 0}, stalled, 200},
      // The last tries asked for the rest of what came.
      {"some bytes, then nothing", {.stall_after = 1000}, stalled, 206},
      {"a trickle below the floor", {.rate = 2 * 1024}, stalled, 206},
      // 48 KiB of it, over about four windows.
      {"just above the floor", {.rate = 12 * 1024}, "", 200},
  };
  for (const auto& c : cases) {
    http.clear_requests();
    fs::remove(game / "x");
    for (const auto& e : fs::directory_iterator(kept.path())) fs::remove(e.path());
    std::string listed = c.error.empty() ? content.substr(0, 48000) : content;
    Manifest m = serve("x", listed);
    http.answer(file("x"), {c.answer});
    auto started = std::chrono::steady_clock::now();
    TempDir logs;
    ASSERT_EQ(open_log(logs.path(), {}), LogOpened::Fresh);
    auto r = Server(http.url(), {}, kept.path(), timing).fetch(m, "x", game.path());
    close_log();
    std::string told =
        std::string(": HTTP ") + std::to_string(c.status) + (c.error.empty() ? ", 1 try" : ", 3 tries");
    EXPECT_NE(slurp(logs / "launcher.log").find(told), std::string::npos) << c.name << ": " << told;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(slurp(game / "x"), listed) << c.name;
      EXPECT_EQ(http.log().size(), 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    // Three tries of about a window each, not for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
    EXPECT_EQ(http.log().size(), 3u) << c.name;
    EXPECT_FALSE(fs::exists(game / "x")) << c.name;
  }
}

TEST_F(ConnectionTest, ACutDownloadContinuesWhereItBroke) {
  std::string content = sample(1 << 20);
  std::string body = zstd(content);
  const std::uint64_t cut = body.size() * 6 / 10;
  const std::string rest = "bytes=" + std::to_string(cut) + "-";
  struct {
    const char* name;
    std::vector<Answer> answers;
    std::vector<std::string> ranges;  // asked, request by request
    double most_sent;                 // bytes sent in all, in bodies' sizes
  } cases[] = {
      {"the rest asked and sent", {{.cut_after = cut}, {}}, {"", rest}, 1.05},
      // The server sends the whole body again: it is taken from its first byte.
      {"a server that ignores ranges", {{.cut_after = cut}, {.ranges = false}}, {"", rest}, 1.65},
      // The answer is not the part asked for: start again from byte 0.
      {"a wrong Content-Range", {{.cut_after = cut}, {.range_from = 1000}, {}}, {"", rest, ""}, 2.65},
      // Cuts that the headers hide from the HTTP client: the body ends before the file does,
      // all of it sound.
      {"no length, and the connection closed", {{.cut_after = cut, .no_length = true}, {}}, {"", rest}, 1.05},
      {"a Content-Length short of the body", {{.length = cut}, {}}, {"", rest}, 1.05},
  };
  for (const auto& c : cases) {
    http.clear_requests();
    fs::remove(game / "x");
    Manifest m = serve("x", content, body);
    http.answer(file("x"), c.answers);
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(sha256_hex(slurp(game / "x")), sha256_hex(content)) << c.name;
    EXPECT_EQ(ranges(), c.ranges) << c.name;
    EXPECT_LE(static_cast<double>(http.sent(file("x"))), c.most_sent * static_cast<double>(body.size()))
        << c.name;
    expect_nothing_left("x");
  }
}

TEST_F(ConnectionTest, KeptBytesOutliveTheLauncher) {
  // A file whose bytes go to disk as they come, and one small enough that they are held in
  // memory until the try breaks off.
  for (size_t size : {size_t{1} << 20, size_t{20000}}) {
    SCOPED_TRACE(size);
    http.clear_requests();
    fs::remove(game / "x");
    std::string content = sample(size, 2);
    std::string body = zstd(content);
    ASSERT_EQ(body.size() > update::kHeldBeforeKept, size > 20000);
    const std::uint64_t third = body.size() * 3 / 10;
    Manifest m = serve("x", content, body);
    // Every try of the first run breaks off after 30 % of what it asked for.
    http.answer(file("x"), {{.cut_after = third}});
    auto first = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
    ASSERT_FALSE(first);
    EXPECT_FALSE(fs::exists(game / "x"));
    EXPECT_EQ(temporaries(game.path()), std::vector<std::string>{});
    EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(third) + "-",
                                                  "bytes=" + std::to_string(2 * third) + "-"}));
    // The next start of the launcher asks only for what is missing.
    http.clear_requests();
    http.answer(file("x"), {{}});
    auto second = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(ranges(), std::vector<std::string>{"bytes=" + std::to_string(3 * third) + "-"});
    EXPECT_EQ(sha256_hex(slurp(game / "x")), sha256_hex(content));
    expect_nothing_left("x");
  }
}

TEST_F(ConnectionTest, ForeignKeptBytesStartTheFileAgainOnce) {
  // Two frames; the kept bytes hold another first frame of the very same length, as if the
  // file had been published anew since they came.
  std::string a1 = sample(5000, 3, 256), a2 = sample(5000, 4, 256), b1 = sample(5000, 5, 256);
  std::string ours = zstd(a1, 1), theirs = zstd(b1, 1);
  ASSERT_EQ(ours.size(), theirs.size());
  const std::string kept_range = "bytes=" + std::to_string(ours.size()) + "-";
  struct {
    const char* name;
    std::string kept;     // the kept file: validator line, then bytes
    std::string content;  // what the manifest lists
    std::vector<std::string> ranges;
    std::string error;  // empty: the file comes right
  } cases[] = {
      // The rest decodes, but to the wrong digest: once more from byte 0.
      {"a digest that fails after resuming", "\n" + theirs, a1 + a2, {kept_range, ""}, ""},
      // Kept bytes that do not decode are dropped before asking.
      {"kept bytes that do not decode", "\nnot zstd", a1 + a2, {""}, ""},
      // A second failure of the digest is the download's own: reported, not tried again.
      {"a server file that is damaged too",
       "\n" + theirs,
       sample(10000, 8, 256),
       {kept_range, ""},
       "x: the file came damaged"},
  };
  for (const auto& c : cases) {
    http.clear_requests();
    fs::remove(game / "x");
    Manifest m = serve("x", c.content, ours + zstd(a2, 1));
    std::string digest = m.files["x"].sha256;
    spit(kept / (digest + ".zst"), c.kept);
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
    EXPECT_EQ(ranges(), c.ranges) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(slurp(game / "x"), c.content) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    expect_nothing_left("x");
  }
}

TEST_F(ConnectionTest, KeptBytesThatAreNoFileAreRemovedAndTheFileComes) {
  std::string content = sample(300000, 9);
  std::string body = zstd(content);
  Manifest m = serve("x", content, body);
  const fs::path at = kept / (m.files["x"].sha256 + ".zst");
  TempDir other;
  const fs::path victim = other / "victim";
  auto fifo = [&] {
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  };
  const std::string rest = "bytes=1000-";
  // Bytes that look like a sound start of the file, as kept bytes are laid out.
  const fs::path start = other / "start";
  const std::string sound_start = "\n" + body.substr(0, 1000);
  Fd reader;  // of a FIFO, attached while the download runs
  struct {
    const char* name;
    std::function<void()> plant;
    Answer answer;
    std::vector<std::string> ranges;
    bool gone = true;  // the name free again at the end
  } cases[] = {
      {"a FIFO", fifo, {}, {""}},
      {"a link that leads nowhere", [&] { fs::create_symlink(other / "nowhere", at); }, {}, {""}},
      {"a link to someone's file",
       [&] {
         spit(victim, "not yours");
         fs::create_symlink(victim, at);
       },
       {},
       {""}},
      {"a link to what looks like a sound start",
       [&] {
         spit(start, sound_start);
         fs::create_symlink(start, at);
       },
       {},
       {""}},
      // Where a writer would be let in: the rest is to be appended.
      {"a FIFO with a reader attached once the rest is asked for",
       [&] { spit(at, "\n" + body.substr(0, 1000)); },
       {.meanwhile =
            [&] {
              fifo();
              reader = Fd(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            }},
       {rest}},
      {"an empty folder", [&] { fs::create_directory(at); }, {}, {""}},
      // Not ours to empty: the file comes all the same, without keeping anything.
      {"a folder with a file in it",
       [&] {
         fs::create_directory(at);
         spit(at / "theirs", "theirs");
       },
       {},
       {""},
       false},
      // Sound kept bytes, replaced by a FIFO while the rest is asked for.
      {"a FIFO once the rest is asked for",
       [&] { spit(at, "\n" + body.substr(0, 1000)); },
       {.meanwhile = fifo},
       {rest}},
  };
  for (const auto& c : cases) {
    http.clear_requests();
    fs::remove(game / "x");
    c.plant();
    http.answer(file("x"), {c.answer});
    // A regression blocks in open() for ever: the child's time limit turns that into a failure.
    std::string outcome = in_child(
        [&] {
          auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
          return r ? std::string("installed") : r.error().text();
        },
        30);
    EXPECT_EQ(outcome, "installed") << c.name;
    EXPECT_EQ(ranges(), c.ranges) << c.name;
    EXPECT_EQ(sha256_hex(slurp(game / "x")), sha256_hex(content)) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(at)), !c.gone) << c.name;
    if (reader) {
      char got[16];
      EXPECT_LE(::read(reader.get(), got, sizeof got), 0) << c.name << ": the FIFO received bytes";
      reader = Fd();
    }
    if (!c.gone) {
      EXPECT_EQ(slurp(at / "theirs"), "theirs") << c.name;
      fs::remove_all(at);
    }
  }
  EXPECT_EQ(slurp(victim), "not yours");
  EXPECT_EQ(sha256_hex(slurp(start)), sha256_hex(sound_start)) << "written through a link";
  expect_nothing_left("x");
}

TEST_F(ConnectionTest, FailuresThatMayPassAreTriedAgain) {
  std::string content = "content";
  struct {
    int status;
    bool passes;  // the next answer, a good one, is asked for
  } cases[] = {{408, true}, {429, true},  {500, true},  {502, true},  {503, true},
               {504, true}, {404, false}, {403, false}, {410, false}, {501, false}};
  for (const auto& c : cases) {
    http.clear_requests();
    fs::remove(game / "x");
    Manifest m = serve("x", content);
    http.answer(file("x"), {{.status = c.status}, {}});
    auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
    EXPECT_EQ(r.has_value(), c.passes) << c.status;
    EXPECT_EQ(http.log().size(), c.passes ? 2u : 1u) << c.status;
    if (!c.passes) {
      EXPECT_EQ(r.error().text(),
                "files/x.zst: The requested URL returned error: " + std::to_string(c.status));
    }
  }
  // Three failures: the last one is what the player reads.
  http.clear_requests();
  Manifest m = serve("x", content);
  http.answer(file("x"), {{.status = 503}, {.status = 502}, {.status = 500}, {}});
  auto r = Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "files/x.zst: The requested URL returned error: 500");
  EXPECT_EQ(http.log().size(), 3u);
  // The manifest too: an overloaded server answers 503 for it as readily.
  http.clear_requests();
  Signer signer;
  http.publish("", {{"x", content}}, signer);
  http.answer("/manifest.json", {{.status = 503}, {}});
  auto manifest = Server(http.url(), {}, kept.path(), kQuick).manifest(signer.key());
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(http.requests(), (std::vector<std::string>{"/manifest.json", "/manifest.json", "/manifest.sig"}));
}

TEST_F(ConnectionTest, RetryAfterIsObeyedUpToACap) {
  // The launcher waits 30 s at most; here 2 s, and no pause of its own.
  Timing timing = kQuick;
  timing.longest_retry_after = 2s;
  struct {
    int retry_after;
    std::chrono::seconds waited;
  } cases[] = {{1, 1s}, {60, 2s}};
  for (const auto& c : cases) {
    http.clear_requests();
    fs::remove(game / "x");
    Manifest m = serve("x", "content");
    http.answer(file("x"), {{.status = 503, .retry_after = c.retry_after}, {}});
    ASSERT_TRUE(Server(http.url(), {}, kept.path(), timing).fetch(m, "x", game.path())) << c.retry_after;
    auto log = http.log();
    ASSERT_EQ(log.size(), 2u);
    auto gap = log[1].at - log[0].at;
    EXPECT_GE(gap, c.waited) << c.retry_after;
    EXPECT_LT(gap, c.waited + 5s) << c.retry_after;
  }
}

TEST_F(ConnectionTest, RedirectsStayOnHttps) {
  http.put("/files/x.zst", "reached");
  auto to_ftp = [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/x");
  };
  auto [cert, key] = make_certificate(game.path(), "local");
  TestServer https(cert, key);
  https.raw().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(http.url("/files/x.zst"));
  });
  https.raw().Get("/to-ftp", to_ftp);
  https.start();
  TestServer plain;
  plain.raw().Get("/to-ftp", to_ftp);
  plain.start();
  struct {
    std::string base;
    std::string path;
  } cases[] = {
      {https.url(), "to-http"},
      {https.url(), "to-ftp"},
      // A loopback http server, as in tests and the demo, may send to http, never to ftp.
      {plain.url(), "to-ftp"},
  };
  for (const auto& c : cases) {
    auto r = Server(c.base, slurp(cert), kept.path(), kQuick).get(c.path);
    ASSERT_FALSE(r) << c.base << "/" << c.path;
    EXPECT_EQ(r.error().outer(), c.path);
    EXPECT_NE(r.error().text().find("not supported or disabled"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(http.requests().empty());
  // And where it may, it does.
  TestServer hop;
  hop.raw().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(http.url("/files/x.zst"));
  });
  hop.start();
  EXPECT_EQ(Server(hop.url(), {}, kept.path(), kQuick).get("to-http").value(), "reached");
}

TEST_F(ConnectionTest, TheManifestAndItsSignatureAreCapped) {
  Signer signer;
  http.publish("", {{"x", "content"}}, signer);
  struct {
    const char* name;
    std::string path;
    std::optional<std::string> body;
    Answer answer;
    std::string error;
  } cases[] = {
      {"a gzip bomb",
       "/manifest.json",
       gzip(std::string(1 << 20, ' '), 80),
       {.encoding = "gzip"},
       "manifest.json: longer than 64 MiB"},
      {"an absurd Content-Length",
       "/manifest.json",
       {},
       {.length = 100000000000},
       "manifest.json: longer than 64 MiB"},
      {"a long manifest",
       "/manifest.json",
       std::string((64 << 20) + 1, ' '),
       {},
       "manifest.json: longer than 64 MiB"},
      {"a long signature", "/manifest.sig", std::string(65, 's'), {}, "manifest.sig: longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    http.publish("", {{"x", "content"}}, signer);
    if (c.body) http.put(c.path, *c.body);
    http.answer(c.path, {c.answer});
    auto r = Server(http.url(), {}, kept.path(), kQuick).manifest(signer.key());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    http.answer(c.path, {{}});
  }
}

TEST_F(ConnectionTest, TheDestinationIsNeverAbsent) {
  std::string one = sample(300000, 6), two = sample(300000, 7);
  spit(game / "x", one);
  std::atomic<bool> done = false;
  std::atomic<int> absent = 0, looks = 0;
  std::thread watcher([&] {
    struct stat st {};
    while (!done) {
      if (::stat((game / "x").c_str(), &st) != 0) ++absent;
      ++looks;
    }
  });
  Server server(http.url(), {}, kept.path(), kQuick);
  for (int i = 0; i < 20; ++i) {
    const std::string& content = i % 2 ? one : two;
    Manifest m = serve("x", content);
    ASSERT_TRUE(server.fetch(m, "x", game.path()));
  }
  done = true;
  watcher.join();
  EXPECT_GT(looks, 0);
  EXPECT_EQ(absent, 0);
  EXPECT_EQ(slurp(game / "x"), one);
}

TEST_F(ConnectionTest, APlantedPartLinkIsNotFollowed) {
  TempDir other;
  fs::path victim = other / "victim";
  spit(victim, "not yours");
  // Links at the names part files once had and at one of the temporaries' form: a part file
  // takes a fresh name where nothing stands, so none of them is written through.
  for (std::string name : {"x:part", "x.part", ".x.abcdefgh:part"}) fs::create_symlink(victim, game / name);
  Manifest m = serve("x", "the content");
  ASSERT_TRUE(Server(http.url(), {}, kept.path(), kQuick).fetch(m, "x", game.path()));
  EXPECT_EQ(slurp(victim), "not yours");
  EXPECT_EQ(slurp(game / "x"), "the content");
  EXPECT_FALSE(fs::is_symlink(game / "x"));
}

TEST_F(ConnectionTest, AnExceptionNeverCrossesTheHttpClient) {
#if !defined(__linux__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs an allocator that fails when the address space is limited (glibc's)";
#endif
  // A manifest that claims 64 MiB, as much as it may, in a child whose address space cannot
  // hold that: the room taken for the body fails inside libcurl's callback.
  http.put("/manifest.json", "{}");
  http.answer("/manifest.json", {{.length = kManifestLimit}});
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    Server server(http.url(), {}, kept.path(), kQuick);
    std::string line = slurp("/proc/self/status");
    auto at = line.find("VmSize:");
    rlim_t size = std::stoull(line.substr(at + 7)) * 1024;
    rlimit limit{size + (24 << 20), size + (24 << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    auto r = server.get("manifest.json");
    std::string text = r ? "no error" : r.error().text();
    if (write(fds[1], text.data(), text.size()) < 0) _exit(3);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "manifest.json: not enough memory");
}
