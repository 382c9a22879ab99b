// The objects of one file of a release being published (release_layout.h): its digest, taken
// from the very bytes compressed; its whole object, reused when it stands whole already and made
// again when it does not hold what its name says; and its patches from its earlier contents.
// Called from the publisher's worker threads, each on a file of its own; a failure names the
// file, or the object as it lies in the release folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "files.h"
#include "publish/options.h"
#include "update/manifest.h"

namespace publish {

// One file of the release: of the client folder, or of a recorded release when rolling back.
struct Item {
  std::string name{};  // relative path with "/"
  // The client file; empty for a file of a recorded release, whose object is its source.
  std::filesystem::path source{};
  std::uint64_t size = 0;
  std::string sha256{};  // known beforehand for a file of a recorded release
  std::uint64_t packed = 0;
  bool reused = false;
  bool remade = false;  // its object stood there but did not hold what its name says
  std::vector<update::Patch> patches{};
  size_t patches_made = 0;
};

// The work on one file: its digest, its object (reused when it stands whole already), and its
// patches.
class Publisher {
 public:
  // `previous` is the release in `options.to` before this run, if any; `workers` the threads
  // zstd may use inside one file.
  Publisher(const Options& options, const std::optional<update::Manifest>& previous, int workers)
      : options_(options), previous_(previous), workers_(workers) {}

  // Places the object of `item` in the release folder and, for a file the previous release has
  // with other content, its patches; fills in its digest (of a client file), its packed size and
  // its patches.
  Result<> file(Item& item) const;

 private:
  Result<> client_object(Item& item) const;
  Result<> recorded_object(Item& item) const;
  Result<std::optional<MappedFile>> earlier(const std::string& from) const;
  Result<> make_patches(Item& item) const;
  void keep_patches(Item& item) const;

  const Options& options_;
  const std::optional<update::Manifest>& previous_;
  int workers_;
};

}  // namespace publish
