// A release uploaded to S3-compatible storage by scripts/upload (rclone against s3rver, both on
// this machine), with the launcher's whole job run against the storage, and through nginx caching
// in front of it, between the steps.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "publish/keys.h"
#include "publish/publish.h"
#include "publish/verify.h"
#include "shell/job.h"
#include "support.h"
#include "update/release_layout.h"
#include "update/server.h"

using shell::JobSettings;
using shell::make_channel;
using shell::Progress;
using shell::run_job;
using update::Entry;
using update::file_request;
using update::Manifest;
using update::patch_request;
using update::Server;

namespace {

using Files = std::map<std::string, std::string>;

// How one launcher's job ended, and what its game directory then held.
struct Outcome {
  std::string ended;  // "Ready" (and ": " and its note, when it has one), or the text of Failed
  Files game;
};

// The first release, and the second: one file changed a little (a patch), one changed whole,
// one added, one gone, one the same.
const Files& first() {
  static const Files files{
      {"drovask-client", "#!/bin/sh\necho game 1\n"},
      {"models/big.bin", client_file(1 << 20, 1)},
      {"models/same.dff", client_file(200 << 10, 2)},
      {"text/old.txt", "gone in the second release"},
  };
  return files;
}

const Files& second() {
  static const Files files = [] {
    Files f = first();
    f["drovask-client"] = "#!/bin/sh\necho game 2\n";
    f["models/big.bin"] = changed(f["models/big.bin"], 300000, 4096, 3);
    f["text/new.txt"] = "new in the second release";
    f.erase("text/old.txt");
    return f;
  }();
  return files;
}

// Whether the game directory holds every file of `release` as it is there.
bool holds(const Files& game, const Files& release) {
  return std::ranges::all_of(release, [&](const auto& f) {
    auto it = game.find(f.first);
    return it != game.end() && it->second == f.second;
  });
}

std::string digest_object(const std::string& content) { return "objects/" + sha256_hex(content) + ".zst"; }

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s3.started()) << "s3rver did not start (scripts/setup installs it): "
                              << slurp(tmp / "s3/error.log");
    ASSERT_EQ(std::system("command -v rclone > /dev/null"), 0) << "rclone is not installed (scripts/setup)";
    make_sa(tmp / "sa");
  }

  // Publishes `files` into the release folder, pruning as the publisher is told to.
  void publish(const Files& files) {
    fs::remove_all(tmp / "client");
    for (const auto& [name, content] : files) tmp.write("client/" + name, content);
    publish::Options options;
    options.from = tmp / "client";
    options.to = tmp / "out";
    options.level = 3;
    options.prune = true;
    auto summary = publish::publish(key, options);
    ASSERT_TRUE(summary) << summary.error().text();
  }

  // scripts/upload of the release folder to the bucket, whole or one step of it.
  std::string upload(const std::string& step = "", int* status = nullptr) {
    return run_command("bash '" + std::string(DROVASK_SOURCE_DIR) + "/scripts/upload' --publish '" +
                           std::string(DROVASK_PUBLISH_BIN) + "' --pubkey " +
                           publish::to_hex(key.public_key()) + " --url " + s3.url("/game") + " --prune" +
                           (step.empty() ? "" : " --step " + step) + " '" + (tmp / "out").string() +
                           "' s3:game/macos",
                       status);
  }

  void upload_ok(const std::string& step = "") {
    int status = 0;
    std::string out = upload(step, &status);
    ASSERT_EQ(status, 0) << step << ": " << out;
  }

  // The launcher's whole job for the player whose home is `player`, from `download_url`.
  Outcome launch(const std::string& player, const std::string& download_url = "",
                 const std::string& roots = "") {
    ScopedEnv home("HOME", (tmp / player).string());
    JobSettings settings;
    settings.download_url = download_url.empty() ? s3.url("/game") : download_url;
    settings.keys = {key.public_key()};
    settings.extra_roots = roots;
    // Downloads held at the storage while an upload runs wait for as long as that takes.
    settings.timing.stall = std::chrono::seconds(120);
    auto [tx, rx] = make_channel<Progress>();
    run_job(settings, tmp / "sa", std::move(tx));
    Outcome outcome;
    for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) {
      if (auto* ready = std::get_if<Progress::Ready>(&got.message->value))
        outcome.ended = ready->note ? "Ready: " + *ready->note : "Ready";
      if (auto* failed = std::get_if<Progress::Failed>(&got.message->value)) outcome.ended = failed->text;
    }
    fs::path game = tmp / player / "Library/Application Support/VelmorDrovask/game";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(game, ec); !ec && it != fs::end(it); it.increment(ec))
      if (it->is_regular_file())
        outcome.game[fs::relative(it->path(), game).generic_string()] = slurp(it->path());
    return outcome;
  }

  // A launcher that reads the manifest there is, and whose downloads then wait at the storage
  // while `release` is published and uploaded whole, pruning included.
  Outcome launch_during_the_upload_of(const Files& release, const std::string& download_url = "",
                                      const std::string& roots = "") {
    s3.clear_requests();
    s3.hold(true);
    Outcome early;
    std::thread player([&] { early = launch("early", download_url, roots); });
    wait_for_a_download();
    publish(release);
    int status = 0;
    std::string out = upload("", &status);
    s3.hold(false);
    player.join();
    EXPECT_EQ(status, 0) << out;
    return early;
  }

  // Waits until the storage has been asked for an object, as a launcher's downloads begin.
  void wait_for_a_download() {
    for (int i = 0; i < 1000; ++i) {
      for (const auto& r : s3.requests())
        if (r.method == "GET" && r.path.find("/objects/") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "no download began";
  }

  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  S3Server s3{tmp / "s3"};
  RcloneRemote remote{s3, tmp / "rclone"};
  publish::SecretKey key = publish::SecretKey::generate().value();
};

}  // namespace

TEST_F(UploadTest, AfterEveryStepALauncherEndsReadyWithTheOldReleaseOrTheNew) {
  publish(first());
  int status = 0;
  std::string out = upload("", &status);
  ASSERT_EQ(status, 0) << out;
  Outcome installed = launch("player");
  ASSERT_EQ(installed.ended, "Ready");
  ASSERT_TRUE(holds(installed.game, first()));

  publish(second());
  // A player who has the first release, and one who starts afresh, after each step.
  struct {
    const char* step;
    const Files* release;
  } steps[] = {{"check", &first()},     {"objects", &first()}, {"verify", &first()},
               {"manifest", &second()}, {"after", &second()},  {"prune", &second()}};
  for (const auto& s : steps) {
    out = upload(s.step, &status);
    ASSERT_EQ(status, 0) << s.step << ": " << out;
    for (const std::string& player : {std::string("player"), std::string("fresh-") + s.step}) {
      Outcome o = launch(player);
      EXPECT_EQ(o.ended, "Ready") << s.step << ", " << player;
      EXPECT_TRUE(holds(o.game, *s.release)) << s.step << ", " << player;
    }
  }
  publish::Hosted full;
  full.full = true;
  EXPECT_EQ(publish::verify_hosted(std::vector{key.public_key()}, s3.url("/game"), full),
            std::vector<std::string>{});
}

TEST_F(UploadTest, BetweenTheManifestAndItsSignatureALauncherPlaysItsReleaseAndTakesTheNewAtItsNextStart) {
  publish(first());
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  int status = 0;
  ASSERT_EQ(launch("player").ended, "Ready");
  publish(second());
  for (const char* step : {"check", "objects", "verify"}) ASSERT_NO_FATAL_FAILURE(upload_ok(step));
  // The one moment of an upload at which the pair on the storage does not match: one request long.
  std::string out = run_command(
      "rclone copyto '" + (tmp / "out/manifest.json").string() +
          "' s3:game/macos/manifest.json --ignore-times --header-upload 'Cache-Control: no-cache'",
      &status);
  ASSERT_EQ(status, 0) << out;
  s3.clear_requests();
  Outcome refused = launch("player");
  EXPECT_EQ(
      refused.ended,
      "Ready: Не удалось обновить: the manifest's signature does not match: Ed25519 verification failed");
  EXPECT_TRUE(holds(refused.game, first()));
  for (const auto& r : s3.requests()) EXPECT_EQ(r.path.find("/objects/"), std::string::npos) << r.path;
  ASSERT_NO_FATAL_FAILURE(upload_ok("manifest"));
  Outcome next = launch("player");
  EXPECT_EQ(next.ended, "Ready");
  EXPECT_TRUE(holds(next.game, second()));
}

TEST_F(UploadTest, ARepublishUploadsOnlyItsNewObjectsItsPatchesAndTheManifest) {
  publish(first());
  int status = 0;
  std::string out = upload("", &status);
  ASSERT_EQ(status, 0) << out;
  std::set<std::string> put;
  for (const auto& r : s3.requests())
    if (r.method == "PUT") put.insert(r.path);
  // Every object, the manifest and its signature; and the bucket, which rclone makes sure of.
  std::set<std::string> expected{"/game", "/game/macos/manifest.json", "/game/macos/manifest.sig"};
  for (const auto& [name, content] : first()) expected.insert("/game/macos/" + digest_object(content));
  EXPECT_EQ(put, expected);

  // One file changed a little.
  Files one_changed = first();
  one_changed["models/big.bin"] = changed(one_changed["models/big.bin"], 500000, 2048, 9);
  publish(one_changed);
  Manifest manifest = Manifest::parse(slurp(tmp / "out/manifest.json")).value();
  const Entry& big = manifest.files.at("models/big.bin");
  ASSERT_EQ(manifest.patches["models/big.bin"].size(), 1u);
  expected = {"/game/macos/" + file_request("models/big.bin", big),
              "/game/macos/" + patch_request("models/big.bin", big, manifest.patches["models/big.bin"][0]),
              "/game/macos/manifest.json", "/game/macos/manifest.sig"};
  s3.clear_requests();
  out = upload("", &status);
  ASSERT_EQ(status, 0) << out;
  put.clear();
  std::uint64_t bytes = 0;
  size_t others = 0;
  for (const auto& r : s3.requests()) {
    if (r.method == "PUT" && r.path != "/game") put.insert(r.path), bytes += r.length;
    else others++;
    EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_NE(r.method, "POST") << r.path;
  }
  EXPECT_EQ(put, expected);
  std::cout << "[   NOTE   ] the republish: " << put.size() << " objects put, " << bytes << " bytes, "
            << others << " other requests (listings, checks)\n";
}

TEST_F(UploadTest, ALauncherThatReadTheManifestBeforeTheUploadFinishesWithThatRelease) {
  publish(first());
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  Outcome early;
  ASSERT_NO_FATAL_FAILURE(early = launch_during_the_upload_of(second()));
  EXPECT_EQ(early.ended, "Ready");
  EXPECT_TRUE(holds(early.game, first()));
  Outcome late = launch("late");
  EXPECT_EQ(late.ended, "Ready");
  EXPECT_TRUE(holds(late.game, second()));
}

TEST_F(UploadTest, ThroughACacheTheNewReleaseComesWithNoPurgeAndAHeldManifestKeepsItsObjects) {
  auto [cert, cert_key] = make_certificate(tmp.path(), "cache");
  std::string roots = slurp(cert);
  Nginx cache(tmp / "nginx", NginxCache{.origin = s3.url()}, cert, cert_key);
  // One that keeps every answer for a day, the manifest too: a network set to a long minimum.
  Nginx stale(tmp / "nginx-stale", NginxCache{.origin = s3.url(), .ignore_cache_control = true}, cert,
              cert_key);
  ASSERT_TRUE(cache.started() && stale.started());
  publish(first());
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  // The stale cache takes the first release's manifest and signature, no object.
  Server primer(stale.url("/game/macos"), roots);
  ASSERT_TRUE(primer.manifest(key.public_key()));

  // A launcher reads the first manifest through the cache; its objects wait at the storage.
  Outcome early;
  ASSERT_NO_FATAL_FAILURE(early = launch_during_the_upload_of(second(), cache.url("/game"), roots));
  EXPECT_EQ(early.ended, "Ready");
  EXPECT_TRUE(holds(early.game, first()));

  // With no purge, the next launcher through the cache takes the second release; what did not
  // change comes from the cache.
  Outcome late = launch("late", cache.url("/game"), roots);
  EXPECT_EQ(late.ended, "Ready");
  EXPECT_TRUE(holds(late.game, second()));
  std::map<std::string, std::vector<std::string>> seen;  // the cache's words for each path
  for (const auto& l : cache.log()) seen[l.path].push_back(l.cache);
  for (const char* file : {"manifest.json", "manifest.sig"})
    for (const auto& word : seen["/game/macos/" + std::string(file)]) EXPECT_NE(word, "HIT") << file;
  EXPECT_EQ(seen["/game/macos/" + digest_object(first().at("models/same.dff"))],
            (std::vector<std::string>{"MISS", "HIT"}));

  // Through the cache that still holds the first manifest: the first release, whole.
  Outcome held = launch("held", stale.url("/game"), roots);
  EXPECT_EQ(held.ended, "Ready");
  EXPECT_TRUE(holds(held.game, first()));
}

TEST_F(UploadTest, VerifyByUrlNamesAMissingObjectAndADamagedOne) {
  publish(first());
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  int status = 0;
  // Each of the first release's; the next release names the object cut short too.
  std::string missing = digest_object(first().at("drovask-client"));
  std::string damaged = digest_object(first().at("models/big.bin"));
  std::string shorter = digest_object(first().at("models/same.dff"));
  // One object gone, one of its own size with a byte changed, one cut short.
  std::string bytes = slurp(tmp / "out" / damaged);
  bytes[bytes.size() / 2] ^= 0x10;
  spit(tmp / "bad", bytes);
  std::string cut = slurp(tmp / "out" / shorter);
  spit(tmp / "cut", cut.substr(0, cut.size() - 1));
  for (const std::string& command :
       {"rclone deletefile s3:game/macos/" + missing,
        "rclone copyto '" + (tmp / "bad").string() + "' s3:game/macos/" + damaged + " --ignore-times",
        "rclone copyto '" + (tmp / "cut").string() + "' s3:game/macos/" + shorter + " --ignore-times"}) {
    std::string out = run_command(command, &status);
    ASSERT_EQ(status, 0) << command << ": " << out;
  }
  publish::Hosted full;
  std::string verify = std::string(DROVASK_PUBLISH_BIN) + " verify --pubkey " +
                       publish::to_hex(key.public_key()) + " --url " + s3.url("/game");
  // Each problem is a line that begins so, in the order of the objects' names.
  const std::string gone = missing + ": The requested URL returned error: 404";
  struct {
    std::string flags;
    std::map<std::string, std::string> problems;  // by object
  } cases[] = {
      {"",
       {{missing, gone},
        {shorter,
         shorter + ": shorter than the " + std::to_string(cut.size()) + " bytes the manifest lists"}}},
      {" --full",
       {{missing, gone},
        {shorter, shorter + ": " + std::to_string(cut.size() - 1) + " bytes, the manifest lists " +
                      std::to_string(cut.size())},
        // zstd's word for the damage, or the digest's
        {damaged, damaged + ": "}}},
  };
  for (const auto& c : cases) {
    std::string out = run_command(verify + c.flags, &status);
    EXPECT_EQ(status, 1) << c.flags << ": " << out;
    std::istringstream lines(out);
    std::string line;
    for (const auto& [object, problem] : c.problems) {
      ASSERT_TRUE(std::getline(lines, line)) << c.flags << ": " << out;
      EXPECT_TRUE(line.starts_with(problem)) << c.flags << ": " << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << c.flags << ": " << line;
  }
  // An object already up is never sent again, unless its size says that an upload cut it short:
  // the next upload sends it again, says so, and the release goes up whole.
  publish(second());
  std::string out = upload("", &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(
      out.find("upload: " + shorter + " is " + std::to_string(cut.size() - 1) + " bytes on the storage, " +
               std::to_string(cut.size()) + " in the release folder: cut short, sent again\n"),
      std::string::npos)
      << out;
  EXPECT_EQ(run_command("rclone cat s3:game/macos/" + shorter), cut);
  EXPECT_EQ(run_command("rclone cat s3:game/macos/manifest.json"), slurp(tmp / "out/manifest.json"));
  full.full = true;
  EXPECT_EQ(publish::verify_hosted(std::vector{key.public_key()}, s3.url("/game"), full),
            std::vector<std::string>{});
}

namespace {

// The release of serial `n` in a row where every file changes through and through, so that no
// patch keeps an earlier release's objects in the release folder.
Files changed_through(unsigned n) {
  return {{"drovask-client", "#!/bin/sh\necho game " + std::to_string(n) + "\n"},
          {"models/big.bin", client_file(256 << 10, 100 + n)},
          {"models/same.dff", client_file(64 << 10, 7)}};
}

// The objects on the storage, by their path below the release.
std::set<std::string> objects_up() {
  std::set<std::string> out;
  std::istringstream lines(run_command("rclone lsf -R --files-only s3:game/macos/objects"));
  for (std::string line; std::getline(lines, line);) out.insert("objects/" + line);
  return out;
}

// The objects a manifest names.
std::set<std::string> named(const std::string& manifest) {
  Manifest m = Manifest::parse(manifest).value();
  std::set<std::string> out;
  for (const auto& [name, entry] : m.files) {
    out.insert(file_request(name, entry));
    for (const auto& p : m.patches[name]) out.insert(patch_request(name, entry, p));
  }
  return out;
}

}  // namespace

// Releases published but never uploaded do not count for the storage: the release players had
// until this upload keeps its objects there, whatever the release folder pruned, until the next
// upload.
// The after step of a whole run asks for no object: the verify step has just asked for each,
// against the very manifest the server serves now. A server that serves another manifest has its
// objects checked as ever.
TEST_F(UploadTest, AfterAWholeRunOnlyTheManifestIsAskedForAgainAndAnotherIsCheckedWhole) {
  publish(first());
  s3.clear_requests();
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  std::map<std::string, int> asked;  // the checks' probes of each object (rclone's own are HEADs)
  for (const auto& r : s3.requests())
    if (r.method == "GET" && r.path.find("/objects/") != std::string::npos) asked[r.path]++;
  for (const auto& [name, content] : first())
    EXPECT_EQ(asked["/game/macos/" + digest_object(content)], 1) << name;

  std::string missing = digest_object(first().at("drovask-client"));
  int status = 0;
  std::string out = run_command("rclone deletefile s3:game/macos/" + missing, &status);
  ASSERT_EQ(status, 0) << out;
  std::string verify = std::string(DROVASK_PUBLISH_BIN) + " verify --pubkey " +
                       publish::to_hex(key.public_key()) + " --url " + s3.url("/game") + " --checked '" +
                       (tmp / "out").string() + "'";
  // The folder's manifest served: taken as checked, nothing asked but the pair.
  s3.clear_requests();
  out = run_command(verify, &status);
  EXPECT_EQ(status, 0) << out;
  for (const auto& r : s3.requests()) EXPECT_EQ(r.path.find("/objects/"), std::string::npos) << r.path;
  // The folder moved on to a release not up yet: the one served is checked whole.
  publish(second());
  out = run_command(verify, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find(missing + ": The requested URL returned error: 404"), std::string::npos) << out;
}

TEST_F(UploadTest, PruningSparesTheReleaseLiveBeforeTheUploadUntilTheNextOne) {
  publish(changed_through(1));
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  const std::string live = slurp(tmp / "out/manifest.json");

  // A launcher reads the first manifest; its downloads wait at the storage while three releases
  // are published (the folder, keeping two, prunes the first) and the last is uploaded.
  s3.clear_requests();
  s3.hold(true);
  Outcome early;
  std::thread player([&] { early = launch("early"); });
  wait_for_a_download();
  for (unsigned n : {2u, 3u, 4u}) publish(changed_through(n));
  EXPECT_FALSE(fs::exists(tmp / "out" / digest_object(changed_through(1).at("models/big.bin"))));
  int status = 0;
  std::string out = upload("", &status);
  std::set<std::string> up = objects_up();
  s3.hold(false);
  player.join();
  ASSERT_EQ(status, 0) << out;
  for (const auto& object : named(live)) EXPECT_TRUE(up.contains(object)) << object;
  EXPECT_EQ(early.ended, "Ready");
  EXPECT_TRUE(holds(early.game, changed_through(1)));

  // The next upload takes them: the release live before it is the fourth.
  const std::string fourth = slurp(tmp / "out/manifest.json");
  publish(changed_through(5));
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  std::set<std::string> wanted = named(fourth);
  for (const auto& e : fs::directory_iterator(tmp / "out/objects"))
    wanted.insert("objects/" + e.path().filename().string());
  EXPECT_EQ(objects_up(), wanted);
  Outcome late = launch("late");
  EXPECT_EQ(late.ended, "Ready");
  EXPECT_TRUE(holds(late.game, changed_through(5)));
}

// An upload killed at any point (rclone with it, objects cut short on a storage that writes in
// place) is finished by the next one: the storage then holds the release whole, and beside it
// only what the release before names; nothing is left in the release folder.
TEST_F(UploadTest, KilledAtRandomPointsThenRunOnceLeavesTheReleaseWholeOnTheStorage) {
  publish(first());
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  const std::string before = slurp(tmp / "out/manifest.json");
  // Objects large enough, and a link slow enough, that kills land in the middle of them.
  Files large = second();
  for (unsigned i = 0; i < 12; ++i)
    large["models/large" + std::to_string(i) + ".bin"] = noise(1 << 20, 50 + i);
  publish(large);
  std::string command = "exec bash '" + std::string(DROVASK_SOURCE_DIR) + "/scripts/upload' --publish '" +
                        std::string(DROVASK_PUBLISH_BIN) + "' --pubkey " + publish::to_hex(key.public_key()) +
                        " --url " + s3.url("/game") + " --prune '" + (tmp / "out").string() +
                        "' s3:game/macos -- --bwlimit 8M > /dev/null 2>&1";
  std::mt19937 random(5);
  std::map<std::string, int> seen;  // what the kills left, by kind
  for (int round = 0; round < 8; ++round) {
    pid_t pid = fork_child([&] {
      setsid();  // its own group, so that its rclone goes with it
      execl("/bin/bash", "bash", "-c", command.c_str(), nullptr);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 2500));
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::istringstream lines(run_command("rclone lsf -R --files-only --format sp s3:game/macos/objects"));
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(';');
      fs::path here = tmp / "out/objects" / line.substr(at + 1);
      if (fs::exists(here) && std::stoull(line.substr(0, at)) != fs::file_size(here)) seen["cut short"]++;
    }
    seen[run_command("rclone cat s3:game/macos/manifest.json") == before ? "first manifest"
                                                                         : "second manifest"]++;
  }
  for (const auto& [kind, count] : seen)
    std::cout << "[   NOTE   ] after the kills: " << kind << " " << count << "\n";
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  publish::Hosted full;
  full.full = true;
  EXPECT_EQ(publish::verify_hosted(std::vector{key.public_key()}, s3.url("/game"), full),
            std::vector<std::string>{});
  EXPECT_EQ(run_command("rclone cat s3:game/macos/manifest.json"), slurp(tmp / "out/manifest.json"));
  EXPECT_EQ(run_command("rclone cat s3:game/macos/manifest.sig"), slurp(tmp / "out/manifest.sig"));
  std::set<std::string> wanted = named(before);
  for (const auto& e : fs::directory_iterator(tmp / "out/objects"))
    wanted.insert("objects/" + e.path().filename().string());
  EXPECT_EQ(objects_up(), wanted);
  for (const auto& object : named(before))
    EXPECT_EQ(run_command("rclone cat s3:game/macos/" + object), slurp(tmp / "out" / object)) << object;
  EXPECT_EQ(temporaries(tmp / "out"), std::vector<std::string>{});
  Outcome o = launch("player");
  EXPECT_EQ(o.ended, "Ready");
  EXPECT_TRUE(holds(o.game, large));
}

// A rollback goes up as any release, with nothing but its patches and the manifest sent: a
// launcher on the bad release returns to the good files, by patch where one was made, and one
// that still has the good release downloads nothing.
TEST_F(UploadTest, ARollbackTakesPlayersBackAndCostsThoseOnTheGoodReleaseNothing) {
  publish(first());
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  ASSERT_EQ(launch("good").ended, "Ready");
  publish(second());
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  Outcome bad = launch("bad");
  ASSERT_EQ(bad.ended, "Ready");
  ASSERT_TRUE(holds(bad.game, second()));

  publish::Options options;
  options.to = tmp / "out";
  options.level = 3;
  options.prune = true;
  auto summary = publish::roll_back(&key, options, 1);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->serial, 3u);
  EXPECT_EQ(summary->compressed, 0u);
  Manifest back = Manifest::parse(slurp(tmp / "out/manifest.json")).value();
  const Entry& big = back.files.at("models/big.bin");
  ASSERT_EQ(back.patches["models/big.bin"].size(), 1u);
  std::string patch = patch_request("models/big.bin", big, back.patches["models/big.bin"][0]);
  EXPECT_EQ(back.patches["models/big.bin"][0].from, sha256_hex(second().at("models/big.bin")));

  s3.clear_requests();
  ASSERT_NO_FATAL_FAILURE(upload_ok());
  std::set<std::string> put;
  for (const auto& r : s3.requests())
    if (r.method == "PUT" && r.path != "/game") put.insert(r.path);
  EXPECT_EQ(put, (std::set<std::string>{"/game/macos/" + patch, "/game/macos/manifest.json",
                                        "/game/macos/manifest.sig"}));

  for (const char* player : {"bad", "good"}) {
    s3.clear_requests();
    Outcome o = launch(player);
    EXPECT_EQ(o.ended, "Ready") << player;
    EXPECT_TRUE(holds(o.game, first())) << player;
    std::set<std::string> fetched;
    for (const auto& r : s3.requests())
      if (r.method == "GET" && r.path.find("/objects/") != std::string::npos) fetched.insert(r.path);
    std::set<std::string> expected;
    if (std::string(player) == "bad")
      expected = {"/game/macos/" + patch, "/game/macos/" + digest_object(first().at("drovask-client")),
                  "/game/macos/" + digest_object(first().at("text/old.txt"))};
    EXPECT_EQ(fetched, expected) << player;
  }
}
