#include "unpack.h"

// For the limits' values alone (ZSTD_WINDOWLOG_*); no function beyond the stable API is used.
#define ZSTD_STATIC_LINKING_ONLY
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <vector>

int patch_window_log(std::uint64_t size) {
  int needed = size == 0 ? 0 : static_cast<int>(std::bit_width(size - 1)) + 1;
  return std::clamp(needed, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

int patch_window_limit(std::uint64_t size) {
  return std::max(ZSTD_WINDOWLOG_LIMIT_DEFAULT, patch_window_log(size));
}

int file_window_limit(std::uint64_t size) {
  constexpr int kLargest = 25;
  int needed = size <= 1 ? 0 : static_cast<int>(std::bit_width(size - 1));
  return std::clamp(needed, ZSTD_WINDOWLOG_MIN, kLargest);
}

void Unpacker::Free::operator()(ZSTD_DCtx_s* c) const { ZSTD_freeDCtx(c); }

Unpacker::Unpacker(std::uint64_t limit, std::string_view prefix)
    : prefix_(prefix),
      prefix_due_(!prefix.empty()),
      window_log_max_(prefix.empty() ? file_window_limit(limit) : patch_window_limit(prefix.size())),
      limit_(limit) {}

bool Unpacker::ready() {
  if (ctx_) return true;
  ctx_.reset(ZSTD_createDCtx());
  if (!ctx_ || ZSTD_isError(ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_windowLogMax, window_log_max_))) {
    ctx_.reset();
    return false;
  }
  out_.resize(ZSTD_DStreamOutSize());
  return true;
}

void Unpacker::release() {
  ctx_.reset();
  std::vector<char>().swap(out_);
}

Result<> Unpacker::refer_to_prefix() {
  prefix_due_ = false;
  size_t ret = ZSTD_DCtx_refPrefix(ctx_.get(), prefix_.data(), prefix_.size());
  if (ZSTD_isError(ret)) return fail(ZSTD_getErrorName(ret));
  return {};
}

Result<> Unpacker::feed(std::string_view in, const Sink& sink) {
  if (in.empty()) return {};
  if (!ready()) return fail("cannot allocate the zstd decoder");
  if (prefix_due_) {
    if (auto referred = refer_to_prefix(); !referred) return referred;
  }
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    ZSTD_outBuffer output{out_.data(), out_.size(), 0};
    size_t ret = ZSTD_decompressStream(ctx_.get(), &output, &input);
    if (ZSTD_isError(ret)) return fail(ZSTD_getErrorName(ret));
    last_ = ret;
    if (output.pos > limit_ - decoded_)
      return fail("decodes to more than " + std::to_string(limit_) + " bytes");
    decoded_ += output.pos;
    if (output.pos > 0) {
      if (auto taken = sink({out_.data(), output.pos}); !taken) return taken;
    }
    // A full output buffer may leave decoded bytes waiting inside zstd even when all the
    // input has been taken.
    bool waiting = output.pos == output.size && ret != 0;
    if (input.pos == input.size && !waiting) return {};
  }
}

Result<> Unpacker::finish() const {
  if (last_ != 0) return fail("incomplete zstd frame");
  return {};
}

void Unpacker::reset() {
  if (ctx_) ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
  prefix_due_ = !prefix_.empty();
  decoded_ = 0;
  last_ = 1;
}

namespace {
// Large enough that a read costs little beside the decoding of what it brings.
constexpr size_t kFileReadBuffer = 1 << 20;
}  // namespace

Result<std::uint64_t> unpack_file(int fd, std::uint64_t from, Unpacker& unpacker, const Unpacker::Sink& sink,
                                  std::uint64_t most) {
  std::vector<char> buffer(kFileReadBuffer);
  std::uint64_t read = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(from + read));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    if (n == 0) return read;
    if (static_cast<std::uint64_t>(n) > most - read)
      return fail("longer than " + std::to_string(most) + " bytes");
    read += static_cast<std::uint64_t>(n);
    if (auto fed = unpacker.feed({buffer.data(), static_cast<size_t>(n)}, sink); !fed)
      return fail(std::move(fed.error()));
  }
}
