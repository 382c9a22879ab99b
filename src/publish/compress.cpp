#include "publish/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "files.h"
#include "update/digest.h"
#include "update/unpack.h"

namespace fs = std::filesystem;

namespace publish {

using update::patch_window_limit;
using update::patch_window_log;
using update::Sha256;
using update::unpack_file;
using update::Unpacker;

namespace {

struct FreeContext {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// Compresses `source` into the fresh file `into` through `ctx`, which is set up already.
Result<> write_frames(ZSTD_CCtx* ctx, int in, int out) {
  std::vector<char> in_buf(1 << 20), out_buf(ZSTD_CStreamOutSize());
  for (;;) {
    ssize_t n = ::read(in, in_buf.data(), in_buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer input{in_buf.data(), static_cast<size_t>(n), 0};
    for (bool finished = false; !finished;) {
      ZSTD_outBuffer output{out_buf.data(), out_buf.size(), 0};
      size_t left = ZSTD_compressStream2(ctx, &output, &input, mode);
      if (ZSTD_isError(left)) return fail(ZSTD_getErrorName(left));
      if (auto w = write_all(out, {out_buf.data(), output.pos}); !w) return w;
      finished = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
    }
    if (n == 0) return {};
  }
}

// Compresses `source` into `target` through a fresh file, named `target` only where nothing
// stands at that name; `setup` sets the context's parameters once the source's size is known.
template <class Setup>
Result<bool> compress_with(const fs::path& source, const fs::path& target, Setup setup) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(Error::os(errno).context(source.string()));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(Error::os(errno).context(source.string()));
  std::unique_ptr<ZSTD_CCtx, FreeContext> ctx(ZSTD_createCCtx());
  if (!ctx) return fail(Error("not enough memory for zstd").context(source.string()));
  setup(ctx.get(), static_cast<std::uint64_t>(st.st_size));
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(ctx.get(), static_cast<unsigned long long>(st.st_size));
  auto temp = create_beside(target, 0644);
  if (!temp) return fail(std::move(temp.error()).context(target.string()));
  Result<> done = write_frames(ctx.get(), in.get(), temp->fd.get());
  if (done) done = temp->fd.close();
  if (!done) {
    temp->discard();
    return fail(std::move(done.error()).context(source.string()));
  }
  auto named = temp->name_unless_taken(target);
  if (!named) return fail(std::move(named.error()).context(target.string()));
  return *named;
}

}  // namespace

Result<bool> compress(const fs::path& source, const fs::path& target, int level, int workers) {
  return compress_with(source, target, [&](ZSTD_CCtx* ctx, std::uint64_t) {
    // The level's own window, fitted to the size pledged: never larger than a launcher lets a
    // file of that size use (at most the size rounded up to a power of two, and 128 MiB at
    // level 22).
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    if (workers > 1) ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, workers);
  });
}

Result<bool> make_patch(std::string_view earlier, const fs::path& source, const fs::path& target, int level) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::os(ec).context(target.parent_path().string()));
  return compress_with(source, target, [&](ZSTD_CCtx* ctx, std::uint64_t size) {
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    // One worker even alone: libzstd's single-threaded path at the highest levels finds no
    // long-distance match into a large prefix (a 512 MiB file with a megabyte changed gave a
    // patch as large as the whole file at level 19, and 1.5 MB through a worker).
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, 1);
    // A window that reaches back across the earlier content, and across the new one as far as
    // a launcher allows.
    int limit = patch_window_limit(earlier.size());
    int window = std::max(patch_window_log(earlier.size()), std::min(patch_window_log(size), limit));
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, window);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_enableLongDistanceMatching, 1);
    if (!earlier.empty()) ZSTD_CCtx_refPrefix(ctx, earlier.data(), earlier.size());
  });
}

Result<std::pair<std::string, std::uint64_t>> decoded_digest(
    const fs::path& zst, std::uint64_t limit, std::string_view prefix,
    const std::function<Result<>(std::string_view)>& sink) {
  Fd fd(::open(zst.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_os(errno);
  Unpacker unpacker(limit, prefix);
  Sha256 digest;
  auto read = unpack_file(fd.get(), 0, unpacker, [&](std::string_view piece) -> Result<> {
    digest.update(piece);
    return sink ? sink(piece) : Result<>();
  });
  if (!read) return fail(std::move(read.error()));
  if (auto whole = unpacker.finish(); !whole) return fail(std::move(whole.error()));
  return std::pair<std::string, std::uint64_t>{digest.hex(), unpacker.decoded()};
}

}  // namespace publish
