/*
 * Makes the contents and the metadata of a release in memory for tests: compressed frames,
 * digests, repeatable random data, patches and the manifest. manifest_json() builds on the others,
 * taking its digests from sha256_hex() and its packed sizes from zstd(), so a server must host the
 * output of that same call. Random contents depend on the size and seed alone.
 */
#include "release_bytes.h"

#include <openssl/evp.h>
#include <zlib.h>
#include <zstd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>

#include "fixture_files.h"
#include "publish/compress.h"

Signer::Signer() : secret_(publish::SecretKey::generate().value()) {}

std::string zstd(std::string_view data, int level) {
  // Room for the worst case, so one call is enough; the string is cut to the real size afterwards.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::string zstd_unsized(std::string_view data, int window_log) {
  std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_windowLog, window_log);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_contentSizeFlag, 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  ZSTD_outBuffer to{out.data(), out.size(), 0};
  auto step = [&](ZSTD_EndDirective mode) {
    size_t left = ZSTD_compressStream2(ctx.get(), &to, &in, mode);
    if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
    return left;
  };
  // Taken in before the end is asked for: told the size at once, the compressor would shrink
  // the window to it.
  step(ZSTD_e_continue);
  // Asked to end, the compressor returns how many bytes it still has to flush; 0 means that the
  // frame is complete.
  while (step(ZSTD_e_end) > 0) {
  }
  out.resize(to.pos);
  return out;
}

std::string gzip(std::string_view data, std::uint64_t times) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer in place of its own.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  char buffer[65536];
  for (std::uint64_t i = 0; i < times; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // Only the last round ends the stream, so all repeats share one; with times at 0 the loop is
    // skipped and the result is empty.
    int flush = i + 1 == times ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  // High half of the byte first: 0x3f becomes "3f".
  for (unsigned i = 0; i < length; ++i) out += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return out;
}

std::string noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

std::string client_file(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size / 2; ++i) out[i] = static_cast<char>(random());
  // A size of 5 gives 2 random bytes and 3 of text, as the odd byte falls to the second half.
  for (size_t i = size / 2; i < size; ++i) out[i] = "textures and models "[i % 20];
  return out;
}

std::string changed(std::string content, size_t at, size_t length, unsigned seed) {
  std::mt19937 random(seed);
  // Stops at the end of the content: 5 bytes at 8 of a 10-byte string touch only bytes 8 and 9.
  for (size_t i = at; i < at + length && i < content.size(); ++i) content[i] = static_cast<char>(random());
  return content;
}

std::string patch_bytes(const std::string& earlier, const std::string& later) {
  TempDir dir;
  fs::path source = dir.write("later", later);
  if (!publish::make_patch(earlier, source, dir / "patch.zst", 3))
    throw std::runtime_error("make_patch failed");
  return slurp(dir / "patch.zst");
}

std::string manifest_json(const std::map<std::string, std::string>& files,
                          std::optional<std::uint64_t> serial, const PatchListings& patches) {
  nlohmann::ordered_json doc;
  // The document keeps the order of insertion, so the same input gives the same text, which
  // matters as a signature covers these exact bytes.
  if (serial) doc["serial"] = *serial;
  doc["files"] = nlohmann::ordered_json::object();
  for (const auto& [name, content] : files)
    doc["files"][name] = {
        {"size", content.size()}, {"sha256", sha256_hex(content)}, {"packed", zstd(content).size()}};
  if (!patches.empty()) {
    doc["patches"] = nlohmann::ordered_json::object();
    for (const auto& [name, list] : patches)
      for (const auto& p : list)
        doc["patches"][name].push_back(
            {{"from", sha256_hex(p.from)}, {"sha256", sha256_hex(p.bytes)}, {"size", p.bytes.size()}});
  }
  return doc.dump();
}
