// The bytes of a release as tests make them: a signer, zstd and gzip frames, SHA-256 digests,
// client files and noise, the publisher's patches and a manifest.json for files given by content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publish/keys.h"
#include "update/manifest.h"

// An Ed25519 key pair made for the test, signing as the publisher does.
class Signer {
 public:
  Signer();
  const update::PublicKey& key() const { return secret_.public_key(); }
  std::string sign(std::string_view message) const { return secret_.sign(message); }

 private:
  publish::SecretKey secret_;
};

std::string zstd(std::string_view data, int level = 3);
// One frame that does not name its content's size and asks the decoder for a window of
// 2^`window_log` bytes, as a stream compressed with `zstd --long=27` does.
std::string zstd_unsized(std::string_view data, int window_log);
// `data` repeated `times` times, compressed with gzip as a streaming server would: a gzip bomb
// costs little to make.
std::string gzip(std::string_view data, std::uint64_t times = 1);
std::string sha256_hex(std::string_view data);

// Bytes that zstd cannot shrink, so that a file takes its size in time on a slow link.
std::string noise(size_t size, unsigned seed);
// `content` with `length` bytes at `at` replaced by others.
std::string changed(std::string content, size_t at, size_t length, unsigned seed);
// A client file as games have them: half bytes that do not compress, half that do.
std::string client_file(size_t size, unsigned seed);

// The patch the publisher makes from `earlier` to `later`.
std::string patch_bytes(const std::string& earlier, const std::string& later);

// A patch as a test lists it: the content it starts from, and its bytes.
struct PatchListing {
  std::string from, bytes;
};
using PatchListings = std::map<std::string, std::vector<PatchListing>>;

// A manifest.json (object form) for files given by content, with a serial and patch lists when
// given.
std::string manifest_json(const std::map<std::string, std::string>& files,
                          std::optional<std::uint64_t> serial = std::nullopt,
                          const PatchListings& patches = {});
