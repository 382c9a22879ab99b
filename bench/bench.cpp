// The launcher's operations, timed one at a time for bench/run.
//   bench sha256 FILE
//   bench fetch BASE NAME SIZE SHA256 DIR [KEEP]
//   bench stale MANIFEST_JSON DIR
//   bench mirror SA DATA
//   bench patch BASE NAME SIZE SHA256 DIR FROM PATCH_SHA256 PATCH_SIZE   (download and apply)
//   bench apply DIR NAME SIZE SHA256 PATCH                                (apply a patch file)
//   bench make-patch OLD NEW OUT LEVEL                                    (the publisher's patch)
// Prints the operation's wall time in seconds; exits 1 with the error otherwise.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "files.h"
#include "local.h"
#include "manifest.h"
#include "mirror.h"
#include "patch.h"
#include "release.h"
#include "server.h"

namespace {

int report(const Result<>& r, std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "bench: %s\n", r.error().text().c_str());
    return 1;
  }
  std::printf("%.3f\n", seconds);
  return 0;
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
  if (what == "stale" && argc == 4) {
    auto text = read_file(argv[2]);
    if (!text) return report(std::unexpected(text.error()), start);
    auto m = Manifest::parse(*text);
    if (!m) return report(std::unexpected(m.error()), start);
    start = std::chrono::steady_clock::now();
    auto stale = m->stale(argv[3]);
    if (!stale.empty())
      return report(std::unexpected(Error(std::to_string(stale.size()) + " stale files")), start);
    return report({}, start);
  }
  if (what == "mirror" && argc == 4) return report(make(argv[2], argv[3]), start);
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
    return report(publish::make_patch(old->bytes(), argv[3], argv[4], std::stoi(argv[5])), start);
  }
  std::fprintf(
      stderr,
      "usage: bench sha256 FILE | fetch BASE NAME SIZE SHA256 DIR [KEEP] | stale MANIFEST DIR | mirror SA "
      "DATA | patch BASE NAME SIZE SHA256 DIR FROM PATCH_SHA256 PATCH_SIZE | apply DIR NAME SIZE SHA256 "
      "PATCH | "
      "make-patch OLD NEW OUT LEVEL\n");
  return 2;
}
