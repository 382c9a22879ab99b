#include "publish/compress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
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

// Gives the next bytes to compress into the buffer, as many as it holds at most: 0 at the end.
using ReadInto = std::function<Result<size_t>(char* buffer, size_t room)>;

// Compresses what `read` gives into the fresh file `out` through `ctx`, which is set up already.
// Every byte compressed goes to `seen` too, and so does the count: with `content`, a byte past
// its size stops the compression at once.
Result<> write_frames(ZSTD_CCtx* ctx, const ReadInto& read, int out, const std::optional<Content>& content,
                      Sha256& seen, std::uint64_t& size) {
  std::vector<char> in_buf(1 << 20), out_buf(ZSTD_CStreamOutSize());
  for (;;) {
    auto got = read(in_buf.data(), in_buf.size());
    if (!got) return fail(std::move(got.error()));
    size_t n = *got;
    seen.update({in_buf.data(), n});
    size += n;
    if (content && size > content->size) return fail(std::string(kChangedWhileRead));
    ZSTD_EndDirective mode = n == 0 ? ZSTD_e_end : ZSTD_e_continue;
    // A file that ends short of its size would make zstd refuse the pledged size: it changed.
    if (content && n == 0 && size != content->size) return fail(std::string(kChangedWhileRead));
    ZSTD_inBuffer input{in_buf.data(), n, 0};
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

// Compresses what `read` gives (`size` bytes, as far as anyone knows beforehand) into `target`
// through a fresh file, named as `standing` says once the bytes compressed are found to be
// `content`; `setup` sets the context's parameters.
template <class Setup>
Result<bool> compress_with(const ReadInto& read, std::uint64_t size, const fs::path& target,
                           const std::optional<Content>& content, Standing standing, Setup setup) {
  std::unique_ptr<ZSTD_CCtx, FreeContext> ctx(ZSTD_createCCtx());
  if (!ctx) return fail("not enough memory for zstd");
  setup(ctx.get(), size);
  ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(ctx.get(), static_cast<unsigned long long>(content ? content->size : size));
  auto temp = create_beside(target, 0644);
  if (!temp) return fail(std::move(temp.error()).context(target.string()));
  Sha256 seen;
  std::uint64_t compressed = 0;
  Result<> done = write_frames(ctx.get(), read, temp->fd.get(), content, seen, compressed);
  // The digest of the very bytes compressed: nothing else may be named by the content listed.
  if (done && content && seen.hex() != content->sha256) done = fail(std::string(kChangedWhileRead));
  if (done) done = temp->fd.close();
  if (!done) {
    temp->discard();
    return fail(std::move(done.error()));
  }
  if (standing == Standing::Replace) {
    if (auto renamed = temp->rename_over(target); !renamed)
      return fail(std::move(renamed.error()).context(target.string()));
    return true;
  }
  auto named = temp->name_unless_taken(target);
  if (!named) return fail(std::move(named.error()).context(target.string()));
  return *named;
}

// Compresses the file `source` as `compress_with` does. Its failures do not name it: the caller
// knows it by the name it has in the release.
template <class Setup>
Result<bool> compress_file(const fs::path& source, const fs::path& target,
                           const std::optional<Content>& content, Standing standing, Setup setup) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return fail_os(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail_os(errno);
  ReadInto read = [&](char* buffer, size_t room) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, room);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail_os(errno);
    }
  };
  return compress_with(read, static_cast<std::uint64_t>(st.st_size), target, content, standing, setup);
}

// The setup of a patch's compression against `earlier`, for a new content of `size` bytes.
void patch_setup(ZSTD_CCtx* ctx, std::string_view earlier, std::uint64_t size, int level) {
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
}

Result<> make_folders_of(const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail(Error::os(ec).context(target.parent_path().string()));
  return {};
}

}  // namespace

Result<bool> compress(const fs::path& source, const fs::path& target, int level, int workers,
                      const std::optional<Content>& content, Standing standing) {
  return compress_file(source, target, content, standing, [&](ZSTD_CCtx* ctx, std::uint64_t) {
    // The level's own window, fitted to the size pledged: never larger than a launcher lets a
    // file of that size use (at most the size rounded up to a power of two, and 128 MiB at
    // level 22).
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    if (workers > 1) ZSTD_CCtx_setParameter(ctx, ZSTD_c_nbWorkers, workers);
  });
}

Result<bool> make_patch(std::string_view earlier, const fs::path& source, const fs::path& target, int level,
                        const std::optional<Content>& content, Standing standing) {
  if (auto made = make_folders_of(target); !made) return fail(std::move(made.error()));
  return compress_file(source, target, content, standing,
                       [&](ZSTD_CCtx* ctx, std::uint64_t size) { patch_setup(ctx, earlier, size, level); });
}

Result<bool> make_patch_of_bytes(std::string_view earlier, std::string_view source, const fs::path& target,
                                 int level, const std::optional<Content>& content, Standing standing) {
  if (auto made = make_folders_of(target); !made) return fail(std::move(made.error()));
  size_t at = 0;
  ReadInto read = [&](char* buffer, size_t room) -> Result<size_t> {
    size_t n = std::min(room, source.size() - at);
    std::memcpy(buffer, source.data() + at, n);
    at += n;
    return n;
  };
  return compress_with(read, source.size(), target, content, standing,
                       [&](ZSTD_CCtx* ctx, std::uint64_t size) { patch_setup(ctx, earlier, size, level); });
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
