// Real faults, one at a time: what the user is told and what is left on disk.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "app.h"
#include "app_support.h"
#include "home.h"
#include "job.h"
#include "mirror.h"
#include "server.h"
#include "support.h"
#include "verified.h"

namespace {

// A certificate for `san`, valid from `from` to `to` seconds around now, signed by itself.
std::pair<fs::path, fs::path> certificate(const fs::path& dir, const std::string& name,
                                          const std::string& san, long from, long to) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("drovask-test"), -1, -1, 0);
  X509_set_issuer_name(cert, subject);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  fs::path crt = dir / (name + ".crt"), pem = dir / (name + ".key");
  FILE* f = fopen(crt.c_str(), "wb");
  PEM_write_X509(f, cert);
  fclose(f);
  f = fopen(pem.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {crt, pem};
}

// Every file and folder below `root` with its size and content digest, for before/after checks.
std::map<std::string, std::string> tree(const fs::path& root, const fs::path& except = {}) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!except.empty() && it->path() == except) {
      it.disable_recursion_pending();
      continue;
    }
    std::string kind = it->is_symlink() ? "link" : it->is_directory() ? "dir" : sha256_hex(slurp(it->path()));
    out[fs::relative(it->path(), root).string()] = kind;
  }
  return out;
}

class FaultTest : public ::testing::Test {
 protected:
  Manifest serve(TestServer& server, const std::string& name, const std::string& content,
                 const std::string& body) {
    server.put("/files/" + name + ".zst", body);
    Manifest m;
    m.files[name] = Entry{content.size(), sha256_hex(content), body.size()};
    return m;
  }
  TempDir tmp;
};

}  // namespace

TEST_F(FaultTest, ServerFaults) {
  TestServer http;
  std::string content;
  for (int i = 0; i < 4000; ++i) content += sha256_hex(std::to_string(i));
  std::string body = zstd(content);
  // Bodies that break off: a declared length never reached, and a chunked body cut short.
  http.raw().Get("/files/short.zst", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               sink.write(body.data(), body.size() / 2);
                               return true;
                             });
  });
  http.raw().Get("/files/cut.zst", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write(body.data(), body.size() / 2);
      return true;
    });
  });
  http.raw().Get("/files/error.zst",
                 [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  http.raw().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.set_redirect(n == 0 ? "/files/hop.zst" : "/r/" + std::to_string(n - 1));
  });
  http.start();
  http.put("/files/hop.zst", body);

  struct {
    const char* name;
    std::string served;       // the body put at files/<name>.zst, when the handler above does not serve it
    std::string error_start;  // what the user reads first, after the last try
  } cases[] = {
      {"error", "", "files/error.zst: The requested URL returned error: 500"},
      {"short", "", "transfer closed with"},
      {"cut", "", "transfer closed with outstanding read data remaining"},
      {"damaged", body.substr(0, 20) + std::string(100, '\x55') + body.substr(120), "damaged: "},
      {"other", zstd("other content"), "other: the file came damaged"},
  };
  for (const auto& c : cases) {
    Manifest m = serve(http, c.name, content, c.served);
    if (c.served.empty()) m.files[c.name] = Entry{content.size(), sha256_hex(content), 0};
    spit(tmp / c.name, "installed before");
    auto r = Server(http.url(), {}, {}, kQuick).fetch(m, c.name, tmp.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << c.name << ": " << r.error().text();
    EXPECT_EQ(slurp(tmp / c.name), "installed before") << c.name;
    EXPECT_FALSE(fs::exists(tmp / (std::string(c.name) + kPartSuffix))) << c.name;
  }

  auto hops = Server(http.url()).get("r/4");  // the fifth redirect in a row
  ASSERT_FALSE(hops);
  EXPECT_EQ(hops.error().text(), "r/4: Maximum (4) redirects followed");

  // Nobody listens: the port of a server that has gone.
  std::string gone;
  {
    TestServer closed;
    closed.start();
    gone = closed.url();
  }
  auto refused = Server(gone, {}, {}, kQuick).manifest(PublicKey{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().outer(), "manifest.json");
  EXPECT_NE(refused.error().text().find("Couldn't connect to server"), std::string::npos)
      << refused.error().text();
}

TEST_F(FaultTest, HttpsCertificatesThatMustBeRefused) {
  struct {
    const char* name;
    std::string san;
    long from, to;
    bool trusted;  // the test adds the certificate as a root
    std::string error;
  } cases[] = {
      {"another host", "DNS:updates.example.org", 0, 86400, true,
       "SSL: no alternative certificate subject name matches"},
      {"self-signed", "IP:127.0.0.1", 0, 86400, false, "SSL certificate problem: self-signed certificate"},
      {"expired", "IP:127.0.0.1", -2 * 86400, -86400, true,
       "SSL certificate problem: certificate has expired"},
  };
  for (const auto& c : cases) {
    auto [crt, key] = certificate(tmp.path(), c.name, c.san, c.from, c.to);
    TestServer https(crt, key);
    https.put("/manifest.json", "{}");
    https.start();
    auto r = Server(https.url(), c.trusted ? slurp(crt) : "").get("manifest.json");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().outer(), "manifest.json") << c.name;
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
  }
  // The same kind of certificate, valid and trusted, is taken: the refusals above are the faults.
  auto [crt, key] = certificate(tmp.path(), "good", "IP:127.0.0.1", 0, 86400);
  TestServer https(crt, key);
  https.put("/manifest.json", "{}");
  https.start();
  EXPECT_EQ(Server(https.url(), slurp(crt)).get("manifest.json").value(), "{}");
}

TEST_F(FaultTest, FullFileSystem) {
  SmallFs small(tmp / "game", "size=256k");
  if (!small.mounted()) GTEST_SKIP() << "a small tmpfs can only be mounted as root";
  TestServer http;
  http.start();
  std::string content(1 << 20, 'f');
  spit(tmp / "game/big.bin", "installed before");
  Manifest m = serve(http, "big.bin", content, zstd(content));
  auto r = Server(http.url()).fetch(m, "big.bin", tmp / "game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "big.bin: " + std::generic_category().message(ENOSPC));
  EXPECT_EQ(slurp(tmp / "game/big.bin"), "installed before");
  // The part file goes, and the room with it.
  EXPECT_FALSE(fs::exists(tmp / ("game/big.bin" + std::string(kPartSuffix))));
}

TEST_F(FaultTest, ReadOnlyGameDirectoryAndLauncherHome) {
  SmallFs game(tmp / "game", "size=1m");
  SmallFs launcher_home(tmp / "home/Library/Application Support/VelmorDrovask", "size=1m");
  if (!game.mounted() || !launcher_home.mounted())
    GTEST_SKIP() << "a read-only tmpfs can only be mounted as root";
  spit(tmp / "game/kept.bin", "installed before");
  spit(tmp / "home/Library/Application Support/VelmorDrovask/settings.json", "{\n  \"sa\": \"/old\"\n}");
  game.remount("size=1m");
  launcher_home.remount("size=1m");
  std::string erofs = std::generic_category().message(EROFS);

  TestServer http;
  http.start();
  Manifest m = serve(http, "kept.bin", "new", zstd("new"));
  auto r = Server(http.url()).fetch(m, "kept.bin", tmp / "game");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), erofs);
  EXPECT_EQ(slurp(tmp / "game/kept.bin"), "installed before");

  ScopedEnv env("HOME", (tmp / "home").string());
  Calls calls;
  App app;
  app.hooks = recording_hooks(calls);
  make_sa(tmp / "sa");
  calls.folder = tmp / "sa";
  app.choose();
  EXPECT_EQ(app.stage, (Stage{Stage::Failed{erofs}}));
  EXPECT_EQ(calls.jobs, 0);
  EXPECT_EQ(read_settings().sa, fs::path("/old"));
}

TEST_F(FaultTest, KilledMidDownloadThenStartedAgain) {
  std::string content;
  for (int i = 0; i < (8 << 20) / 64; ++i) content += sha256_hex(std::to_string(i));
  std::string body = zstd(content, 1);
  Signer signer;
  std::string manifest = manifest_json({{"models/big.bin", content}});
  std::atomic<bool> slow = true;
  TestServer http;
  http.raw().Get("/game/macos/files/models/big.bin.zst",
                 [&](const httplib::Request&, httplib::Response& res) {
                   res.set_content_provider(body.size(), "application/octet-stream",
                                            [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                              size_t n = std::min<size_t>(length, 64 * 1024);
                                              if (slow)
                                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                              sink.write(body.data() + offset, n);
                                              return true;
                                            });
                 });
  http.start();
  http.put("/game/macos/manifest.json", manifest);
  http.put("/game/macos/manifest.sig", signer.sign(manifest));
  ScopedEnv env("HOME", (tmp / "home").string());
  make_sa(tmp / "sa");
  JobSettings settings{
      .download_url = http.url("/game"), .key = signer.key(), .extra_roots = {}, .executable = {}};
  fs::path game = tmp / "home/Library/Application Support/VelmorDrovask/game";

  pid_t pid = fork();
  if (pid == 0) {
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
    _exit(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // well inside the download
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended before the kill";
  EXPECT_FALSE(fs::exists(game / "models/big.bin"));
  // What a kill during the write would leave: a part file of garbage.
  fs::create_directories(game / "models");
  fs::path part = game / ("models/big.bin" + std::string(kPartSuffix));
  spit(part, "left by a killed run");

  slow = false;
  auto [tx, rx] = make_channel<Progress>();
  run_job(settings, tmp / "sa", std::move(tx));
  Progress::Ready* ready = nullptr;
  std::optional<Progress> last;
  for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) last = std::move(got.message);
  ASSERT_TRUE(last);
  ready = std::get_if<Progress::Ready>(&last->value);
  EXPECT_TRUE(ready);
  EXPECT_EQ(sha256_hex(slurp(game / "models/big.bin")), sha256_hex(content));
  EXPECT_FALSE(fs::exists(part));
}

// Killed at random points while a newer release installs, the launcher never keeps the newer
// serial before every file of it is in place, nor loses the earlier one. A clean run then keeps
// the newer serial in both copies, and the older release is refused.
TEST_F(FaultTest, KilledWhileInstallingANewerReleaseKeepsTheSerialTrue) {
  Signer signer;
  TestServer http;
  http.start();
  ScopedEnv env("HOME", (tmp / "home").string());
  make_sa(tmp / "sa");
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  JobSettings settings{.download_url = http.url("/game"),
                       .key = signer.key(),
                       .extra_roots = {},
                       .executable = {},
                       .timing = kQuick};
  auto release = [](char number) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 4; ++i) files["f" + std::to_string(i)] = std::string(64 << 10, number);
    return files;
  };
  auto publish = [&](char number) { http.publish("/game/macos", release(number), signer, number - '0'); };
  auto run = [&] {
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
    std::string last;
    for (auto got = rx.try_receive(); got.message; got = rx.try_receive())
      if (auto* failed = std::get_if<Progress::Failed>(&got.message->value)) last = failed->text;
      else if (std::holds_alternative<Progress::Ready>(got.message->value)) last = "Ready";
    return last;
  };
  auto kept = [&] {
    return std::max(read_serial(launcher_home), VerifiedFiles::read(launcher_home / kVerifiedFile).serial());
  };
  auto installed = [&](char number) {
    for (const auto& [name, content] : release(number))
      if (!fs::is_regular_file(launcher_home / kGameDir / name) ||
          sha256_hex(slurp(launcher_home / kGameDir / name)) != sha256_hex(content))
        return false;
    return true;
  };

  publish('1');
  ASSERT_EQ(run(), "Ready");
  fs::path snapshot = tmp / "snapshot";
  const char* kept_names[] = {kGameDir, kSerialFile, kVerifiedFile};
  fs::create_directory(snapshot);
  for (const char* name : kept_names)
    fs::copy(launcher_home / name, snapshot / name, fs::copy_options::recursive);
  auto back_to_the_first = [&] {
    for (const char* name : kept_names) {
      fs::remove_all(launcher_home / name);
      fs::copy(snapshot / name, launcher_home / name, fs::copy_options::recursive);
    }
  };
  publish('2');
  auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(run(), "Ready");
  auto whole = std::chrono::steady_clock::now() - started;

  std::random_device entropy;
  unsigned seed = entropy();
  std::mt19937 random(seed);
  for (int round = 0; round < 10; ++round) {
    back_to_the_first();
    auto at = std::chrono::duration_cast<std::chrono::microseconds>(whole) *
              std::uniform_real_distribution<double>(0, 1.2)(random);
    pid_t pid = fork();
    if (pid == 0) {
      (void)run();
      _exit(0);
    }
    std::this_thread::sleep_for(at);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    auto serial = kept();
    EXPECT_TRUE(serial == 1u || (serial == 2u && installed('2'))) << "seed " << seed << ", round " << round;

    EXPECT_EQ(run(), "Ready") << "seed " << seed << ", round " << round;
    EXPECT_TRUE(installed('2'));
    EXPECT_EQ(read_serial(launcher_home), 2u);
    EXPECT_EQ(VerifiedFiles::read(launcher_home / kVerifiedFile).serial(), 2u);
    publish('1');
    EXPECT_EQ(run(), "the manifest is older than the installed release (1 < 2)");
    publish('2');
  }
}

TEST_F(FaultTest, HostileManifestWritesNothingOutsideTheGameDirectory) {
  Signer signer;
  ScopedEnv env("HOME", (tmp / "home").string());
  make_sa(tmp / "sa");
  fs::path launcher_home = tmp / "home/Library/Application Support/VelmorDrovask";
  fs::path game = launcher_home / "game";
  fs::create_directories(game);
  spit(game / "plain", "a file, not a folder");
  tmp.write("outside/victim", "must stay");
  struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"../escaped", "a bad path in the manifest: ../escaped"},
      {"models/../../escaped", "a bad path in the manifest: models/../../escaped"},
      {(tmp / "outside/victim").string(), "a bad path in the manifest: " + (tmp / "outside/victim").string()},
      {"..\\escaped", "a bad path in the manifest: ..\\escaped"},
      {"c:escaped", "a bad path in the manifest: c:escaped"},
      {"plain/child", std::generic_category().message(ENOTDIR)},
  };
  for (const auto& c : cases) {
    TestServer http;
    http.start();
    std::map<std::string, std::string> files{{c.name, "hostile"}};
    http.publish("/game/macos", files, signer);
    JobSettings settings{
        .download_url = http.url("/game"), .key = signer.key(), .extra_roots = {}, .executable = {}};
    ASSERT_TRUE(make(tmp / "sa", launcher_home / "data"));  // the mirror is the job's own first step
    auto before = tree(tmp.path(), game);
    auto game_before = tree(game);
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
    std::optional<Progress> last;
    for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) last = std::move(got.message);
    ASSERT_TRUE(last) << c.name;
    auto* failed = std::get_if<Progress::Failed>(&last->value);
    ASSERT_TRUE(failed) << c.name;
    EXPECT_TRUE(failed->text.starts_with(c.error)) << c.name << ": " << failed->text;
    EXPECT_EQ(tree(tmp.path(), game), before) << c.name;
    EXPECT_EQ(tree(game), game_before) << c.name;
  }
}

// The last message a job sent.
std::optional<Progress> last_message(ProgressReceiver& rx) {
  std::optional<Progress> last;
  for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) last = std::move(got.message);
  return last;
}

TEST_F(FaultTest, TwoJobsAtOnceOnOneLauncherHomeKeepEveryOriginal) {
  fs::path sa = tmp / "sa";
  make_sa(sa);
  for (int d = 0; d < 30; ++d)
    for (int f = 0; f < 100; ++f) {
      std::string content;
      for (int i = 0; i <= (d + f) % 7; ++i) content += "file " + std::to_string(d * 100 + f) + ";";
      tmp.write(fs::path("sa/models") / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".dff"),
                content);
    }
  const auto originals = tree(sa);
  Signer signer;
  TestServer http;
  http.publish("/game/macos", {}, signer);
  http.start();
  ScopedEnv env("HOME", (tmp / "home").string());
  fs::path data = tmp / "home/Library/Application Support/VelmorDrovask/data";
  JobSettings settings{
      .download_url = http.url("/game"), .key = signer.key(), .extra_roots = {}, .executable = {}};
  // The data directory on another file system, where every file is copied, when there is one.
  std::optional<fs::path> shm;
  struct statvfs other {
  }, here{};
  if (statvfs("/dev/shm", &other) == 0 && statvfs(tmp.path().c_str(), &here) == 0 &&
      other.f_fsid != here.f_fsid) {
    std::string pattern = "/dev/shm/drovask-two-jobs-XXXXXX";
    if (mkdtemp(pattern.data())) shm = pattern;
  }
  struct Cleanup {
    std::optional<fs::path> p;
    ~Cleanup() {
      std::error_code ec;
      if (p) fs::remove_all(*p, ec);
    }
  } cleanup{shm};

  for (int round = 0; round < 6; ++round) {
    // Every round starts from an empty data directory, so both jobs mirror every file at once.
    fs::remove_all(data);
    bool copies = shm && round % 2 == 1;
    if (copies) {
      fs::remove_all(*shm / "data");
      fs::create_directories(*shm / "data");
      fs::create_directories(data.parent_path());
      fs::create_directory_symlink(*shm / "data", data);
    }
    auto [tx1, rx1] = make_channel<Progress>();
    auto [tx2, rx2] = make_channel<Progress>();
    std::thread first(run_job, settings, sa, std::move(tx1));
    std::thread second(run_job, settings, sa, std::move(tx2));
    first.join();
    second.join();
    for (auto* rx : {&rx1, &rx2}) {
      auto last = last_message(*rx);
      ASSERT_TRUE(last) << "round " << round;
      auto* failed = std::get_if<Progress::Failed>(&last->value);
      EXPECT_TRUE(std::holds_alternative<Progress::Ready>(last->value))
          << "round " << round << ": " << (failed ? failed->text : "");
    }
    ASSERT_EQ(tree(sa), originals) << "round " << round << (copies ? " (copies)" : " (links)");
    auto mirrored = tree(data / "models");
    for (const auto& [rel, digest] : originals) {
      if (rel.starts_with("models/")) {
        EXPECT_EQ(mirrored[rel.substr(7)], digest) << "round " << round << ": " << rel;
      }
    }
    EXPECT_EQ(mirrored.size() + 1, std::count_if(originals.begin(), originals.end(),
                                                 [](const auto& e) { return e.first.starts_with("models"); }))
        << "round " << round << ": no more than the originals";
  }
}

TEST_F(FaultTest, SelfUpdateCopyFailsForLackOfSpace) {
  SmallFs bin(tmp / "bin", "size=2m");
  if (!bin.mounted()) GTEST_SKIP() << "a small tmpfs can only be mounted as root";
  fs::path exe = tmp / "bin/VelmorDrovask";
  fs::copy_file("/bin/true", exe);
  std::string candidate = slurp("/bin/true") + std::string(3 << 20, 'p');  // larger than the room left
  fs::path source = tmp.write("game/VelmorDrovask", candidate);
  chmod(source.c_str(), 0755);
  auto r = replace_executable(source, exe);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), std::generic_category().message(ENOSPC));
  EXPECT_EQ(slurp(exe), slurp("/bin/true"));
  EXPECT_FALSE(fs::exists(tmp / "bin/VelmorDrovask.new"));
  EXPECT_FALSE(fs::exists(tmp / "bin/VelmorDrovask.old"));
  EXPECT_EQ(std::system(exe.c_str()), 0);  // still runs
}
