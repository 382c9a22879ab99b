// The launcher's operations, timed one at a time for bench/run.
//   bench sha256 FILE
//   bench fetch BASE NAME SIZE SHA256 DIR [KEEP]
//   bench fetch-all MANIFEST_JSON BASE DIR KEEP [PARALLEL]              (every file, side by side)
//   bench stale MANIFEST_JSON DIR [RECORD]
//   bench prepare SA DOWNLOAD_URL PUBLIC_KEY EXE
//   bench prepare-without-stale SA DOWNLOAD_URL PUBLIC_KEY EXE
//   bench manifest DOWNLOAD_URLS PUBLIC_KEY KEPT   (every server's manifest, as a job chooses)
//   bench mirror SA DATA
//   bench patch BASE NAME SIZE SHA256 DIR FROM PATCH_SHA256 PATCH_SIZE   (download and apply)
//   bench apply DIR NAME SIZE SHA256 PATCH                                (apply a patch file)
//   bench make-patch OLD NEW OUT LEVEL                                    (the publisher's patch)
//   bench unpack ZST SIZE                           (a file of SIZE bytes decoded, its bytes dropped)
// Prints the operation's wall time in seconds; exits 1 with the error otherwise. `unpack` prints
// beside it the most heap the decoding held, in bytes, as the allocator counts it: a window is
// counted as soon as it is taken, not as its pages are written.
//
// `prepare` writes the launcher's log below $HOME as the launcher does, unless
// $DROVASK_BENCH_NO_LOG is set, and keeps at most $DROVASK_BENCH_MOST downloads in flight when it
// is set (the launcher's own number otherwise), to weigh the number against a far server's round
// trips. `prepare` and `fetch-all` trust the PEM roots in the file $DROVASK_BENCH_ROOTS beside the
// built-in ones, when set (a test CA's server).
//
// `stale` with a RECORD reads the record of verified files from that file (none when it is
// missing), and writes it back when it changed, as a job does. `prepare` is a whole job in the
// launcher home below $HOME, which must end in Ready; `prepare-without-stale` is the same job's
// mirror, manifest and self-update check alone.
#include <fcntl.h>
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>

#include "data/mirror.h"
#include "files.h"
#include "home_files.h"
#include "publish/compress.h"
#include "publish/keys.h"
#include "shell/home.h"
#include "shell/job.h"
#include "shell/run_log.h"
#include "shell/self_update.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/patch.h"
#include "update/release_layout.h"
#include "update/server.h"
#include "update/unpack.h"
#include "update/verified.h"

using data::make;
using shell::JobSettings;
using shell::launcher_differs;
using shell::make_channel;
using shell::open_run_log;
using shell::Progress;
using shell::work;
using update::apply_patch;
using update::Entry;
using update::kParallel;
using update::kPlatform;
using update::Manifest;
using update::Patch;
using update::Server;
using update::sha256_of;
using update::Step;
using update::Unpacker;
using update::VerifiedFiles;

namespace {

int report(const Result<>& r, std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%.4f\n", seconds);
  return 0;
}

// The PEM roots in the file $DROVASK_BENCH_ROOTS, none when it is not set.
Result<std::string> bench_roots() {
  const char* roots = std::getenv("DROVASK_BENCH_ROOTS");
  if (!roots) return std::string();
  return read_file(roots);
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 ? argv[1] : "";
  auto start = std::chrono::steady_clock::now();
  if (what == "sha256" && argc == 3) {
    auto d = sha256_of(argv[2]);
    return report(d ? Result<>() : Result<>(std::unexpected(d.error())), start);
  }
  if (what == "fetch" && (argc == 7 || argc == 8)) {
    Manifest m;
    m.files[argv[3]] = Entry{std::stoull(argv[4]), argv[5], 0};
    Server server(argv[2], {}, argc == 8 ? argv[7] : "");
    return report(server.fetch(m, argv[3], argv[6]), start);
  }
  if (what == "fetch-all" && (argc == 6 || argc == 7)) {
    auto text = read_file(argv[2]);
    if (!text) return report(std::unexpected(text.error()), start);
    auto m = Manifest::parse(*text);
    if (!m) return report(std::unexpected(m.error()), start);
    std::vector<Step> wanted;
    for (const auto& [name, entry] : m->files) wanted.push_back({name});
    struct Quiet final : update::Watcher {
    } quiet;
    auto roots = bench_roots();
    if (!roots) return report(std::unexpected(roots.error()), start);
    start = std::chrono::steady_clock::now();
    Server server(argv[3], *roots, argv[5]);
    return report(server.fetch_all(*m, wanted, argv[4], quiet, argc == 7 ? std::stoul(argv[6]) : kParallel),
                  start);
  }
  if (what == "stale" && (argc == 4 || argc == 5)) {
    auto text = read_file(argv[2]);
    if (!text) return report(std::unexpected(text.error()), start);
    auto m = Manifest::parse(*text);
    if (!m) return report(std::unexpected(m.error()), start);
    start = std::chrono::steady_clock::now();
    VerifiedFiles verified = argc == 5 ? VerifiedFiles::read(argv[4]) : VerifiedFiles{};
    auto stale = m->stale(argv[3], verified);
    if (!stale.empty())
      return report(std::unexpected(Error(std::to_string(stale.size()) + " stale files")), start);
    if (argc == 5 && verified.changed()) return report(verified.write(argv[4]), start);
    return report({}, start);
  }
  if ((what == "prepare" || what == "prepare-without-stale") && argc == 6) {
    auto key = publish::key_from_hex(argv[4]);
    if (!key) return report(std::unexpected(key.error()), start);
    JobSettings settings{.download_url = argv[3], .keys = {*key}, .extra_roots = {}, .executable = argv[5]};
    auto roots = bench_roots();
    if (!roots) return report(std::unexpected(roots.error()), start);
    settings.extra_roots = *roots;
    if (const char* most = std::getenv("DROVASK_BENCH_MOST")) settings.parallel = std::stoul(most);
    start = std::chrono::steady_clock::now();
    // The log as the launcher writes it, below $HOME, unless the benchmark weighs it.
    if (!std::getenv("DROVASK_BENCH_NO_LOG")) open_run_log(settings.download_url);
    if (what == "prepare") {
      auto [tx, rx] = make_channel<Progress>();
      if (auto done = work(argv[2], tx, settings); !done) return report(done, start);
      std::optional<Progress> last;
      for (auto got = rx.try_receive(); got.message; got = rx.try_receive()) last = std::move(got.message);
      auto* ready = last ? std::get_if<Progress::Ready>(&last->value) : nullptr;
      if (!ready || ready->note)
        return report(std::unexpected(Error("the job did not end in Ready with every file in place")), start);
      return report({}, start);
    }
    auto launcher_home = shell::launcher_home();
    if (!launcher_home) return report(std::unexpected(launcher_home.error()), start);
    if (auto made = make(argv[2], *launcher_home / kDataDir); !made) return report(made, start);
    Server server(settings.download_url + "/" + std::string(kPlatform));
    if (auto manifest = server.manifest(settings.keys); !manifest)
      return report(std::unexpected(manifest.error()), start);
    auto differs = launcher_differs(*launcher_home / kGameDir, *settings.executable,
                                    VerifiedFiles::read(*launcher_home / kVerifiedFile));
    if (!differs) return report(std::unexpected(differs.error()), start);
    if (*differs) return report(std::unexpected(Error("the launcher differs")), start);
    return report({}, start);
  }
  if (what == "mirror" && argc == 4) return report(make(argv[2], argv[3]), start);
  if (what == "manifest" && argc == 5) {
    auto key = publish::key_from_hex(argv[3]);
    if (!key) return report(std::unexpected(key.error()), start);
    std::vector<std::string> bases;
    for (std::string_view urls = argv[2]; !urls.empty();) {
      size_t end = std::min(urls.find(' '), urls.size());
      if (end > 0) bases.push_back(std::string(urls.substr(0, end)) + "/" + std::string(kPlatform));
      urls.remove_prefix(std::min(end + 1, urls.size()));
    }
    Server server(bases, {}, argv[4]);
    auto m = server.manifest(*key);
    return report(m ? Result<>() : Result<>(std::unexpected(m.error())), start);
  }
  if (what == "patch" && argc == 10) {
    Manifest m;
    m.files[argv[3]] = Entry{std::stoull(argv[4]), argv[5], 0};
    Patch patch{argv[7], argv[8], std::stoull(argv[9])};
    Server server(argv[2]);
    return report(server.patch(m, argv[3], argv[6], patch), start);
  }
  if (what == "apply" && argc == 7) {
    Fd patch(::open(argv[6], O_RDONLY | O_CLOEXEC));
    if (!patch) return report(fail_os(errno), start);
    return report(apply_patch(patch.get(), Entry{std::stoull(argv[4]), argv[5], 0}, argv[3], argv[2]), start);
  }
  if (what == "make-patch" && argc == 6) {
    auto old = MappedFile::map(std::filesystem::path(argv[2]));
    if (!old) return report(std::unexpected(old.error()), start);
    auto made = publish::make_patch(old->bytes(), argv[3], argv[4], std::stoi(argv[5]));
    return report(made ? Result<>() : Result<>(std::unexpected(made.error())), start);
  }
  if (what == "unpack" && argc == 4) {
    // Mapped, not read: the input takes no heap of its own.
    auto zst = MappedFile::map(std::filesystem::path(argv[2]));
    if (!zst) return report(std::unexpected(zst.error()), start);
    auto heap = [] {
      struct mallinfo2 m = ::mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    size_t before = heap(), peak = before;
    Unpacker unpacker(std::stoull(argv[3]));
    start = std::chrono::steady_clock::now();
    auto fed = unpacker.feed(zst->bytes(), [&](std::string_view) -> Result<> {
      peak = std::max(peak, heap());
      return {};
    });
    if (fed) fed = unpacker.finish();
    if (!fed) return report(fed, start);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %zu\n", seconds, peak - before);
    return 0;
  }
  std::fprintf(
      stderr,
      "usage: bench sha256 FILE | fetch BASE NAME SIZE SHA256 DIR [KEEP] | stale MANIFEST DIR [RECORD] |\n"
      "       fetch-all MANIFEST BASE DIR KEEP [PARALLEL] |\n"
      "       prepare[-without-stale] SA DOWNLOAD_URL PUBLIC_KEY EXE | mirror SA DATA |\n"
      "       patch BASE NAME SIZE SHA256 DIR FROM PATCH_SHA256 PATCH_SIZE | apply DIR NAME SIZE SHA256 "
      "PATCH |\n"
      "       make-patch OLD NEW OUT LEVEL | unpack ZST SIZE\n");
  return 2;
}
