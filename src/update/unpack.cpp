#include "update/unpack.h"

#include "update/limits.h"

// For the frame header's reader, the stable output buffer and the limits' values
// (ZSTD_WINDOWLOG_*): libzstd exports them all, and they have been there since 1.4.
#define ZSTD_STATIC_LINKING_ONLY
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <vector>

namespace update {

namespace {

// What a frame is refused as when its header alone asks for too much.
constexpr const char* kDamaged = "the file came damaged";

std::string more_than(std::uint64_t limit) {
  return "decodes to more than " + std::to_string(limit) + " bytes";
}

}  // namespace

int patch_window_log(std::uint64_t size) {
  int needed = size == 0 ? 0 : static_cast<int>(std::bit_width(size - 1)) + 1;
  return std::clamp(needed, ZSTD_WINDOWLOG_MIN, ZSTD_WINDOWLOG_MAX);
}

int patch_window_limit(std::uint64_t size) {
  return std::max(ZSTD_WINDOWLOG_LIMIT_DEFAULT, patch_window_log(size));
}

int file_window_limit(std::uint64_t size) {
  constexpr int kSmallest = 23;  // 8 MiB, the window of the publisher's level 19
  int needed = size <= 1 ? 0 : static_cast<int>(std::bit_width(size - 1));
  return std::clamp(needed, kSmallest, ZSTD_WINDOWLOG_LIMIT_DEFAULT);
}

std::uint64_t decoder_memory(std::uint64_t size) {
  if (size <= kWholeDecodeLimit) return size;
  return std::uint64_t{1} << file_window_limit(size);
}

std::uint64_t packed_bound(std::uint64_t size) {
  size_t bound = ZSTD_compressBound(static_cast<size_t>(size));
  if (bound == 0 || ZSTD_isError(bound) || size > (std::uint64_t{1} << 60))
    return std::numeric_limits<std::uint64_t>::max();
  return bound + kFrameMargin;
}

Error decoding_error(std::string_view name, Error error) {
  // A frame refused as damaged already begins with "the file came damaged": the name in front
  // makes the player's words, the library's reason stays behind them.
  return std::move(error).context(std::string(name));
}

void Unpacker::Free::operator()(ZSTD_DCtx_s* c) const { ZSTD_freeDCtx(c); }

Unpacker::Unpacker(std::uint64_t limit, std::string_view prefix)
    : prefix_(prefix),
      prefix_due_(!prefix.empty()),
      whole_(prefix.empty() && limit <= kWholeDecodeLimit),
      window_log_max_(prefix.empty() ? file_window_limit(limit) : patch_window_limit(prefix.size())),
      limit_(limit) {}

bool Unpacker::ready() {
  if (ctx_) return true;
  ctx_.reset(ZSTD_createDCtx());
  // Decoded into a buffer of the file's size, the decoder needs no window of its own: any frame
  // may declare any window, as long as the file fits.
  bool set = ctx_ && !ZSTD_isError(ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_windowLogMax,
                                                          whole_ ? ZSTD_WINDOWLOG_MAX : window_log_max_));
  if (set && whole_) set = !ZSTD_isError(ZSTD_DCtx_setParameter(ctx_.get(), ZSTD_d_stableOutBuffer, 1));
  if (!set) {
    ctx_.reset();
    return false;
  }
  buffer_size_ = whole_ ? std::max<size_t>(static_cast<size_t>(limit_), 1) : ZSTD_DStreamOutSize();
  // Left as it is: the pages of a file's buffer are taken only as its content fills them.
  buffer_ = std::make_unique_for_overwrite<char[]>(buffer_size_);
  return true;
}

void Unpacker::release() {
  ctx_.reset();
  buffer_.reset();
  buffer_size_ = 0;
}

Result<> Unpacker::refer_to_prefix() {
  prefix_due_ = false;
  size_t ret = ZSTD_DCtx_refPrefix(ctx_.get(), prefix_.data(), prefix_.size());
  if (ZSTD_isError(ret)) return fail(ZSTD_getErrorName(ret));
  return {};
}

std::optional<std::uint64_t> Unpacker::memory() const {
  if (whole_) return std::max<std::uint64_t>(limit_, 1);
  if (window_ == 0) return std::nullopt;
  return window_;
}

Result<bool> Unpacker::take_header(std::string_view& in) {
  ZSTD_frameHeader header{};
  for (;;) {
    size_t need = ZSTD_getFrameHeader(&header, header_.data(), header_.size());
    if (ZSTD_isError(need)) {
      if (ZSTD_getErrorCode(need) == ZSTD_error_frameParameter_windowTooLarge)
        return fail(Error(ZSTD_getErrorName(need)).context(kDamaged));
      return true;  // no frame's bytes: zstd tells what they are
    }
    if (need == 0) break;
    size_t take = std::min(need - header_.size(), in.size());
    if (take == 0) return false;
    header_.append(in.substr(0, take));
    in.remove_prefix(take);
  }
  if (header.frameType == ZSTD_skippableFrame) return true;
  std::uint64_t left = limit_ - decoded_;
  if (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN && header.frameContentSize > left)
    return fail(Error("a frame of " + std::to_string(header.frameContentSize) + " bytes where " +
                      std::to_string(left) + " are left of the file's " + std::to_string(limit_))
                    .context(kDamaged));
  if (whole_) return true;
  if (header.windowSize > (std::uint64_t{1} << window_log_max_))
    return fail(Error(ZSTD_getErrorString(ZSTD_error_frameParameter_windowTooLarge)).context(kDamaged));
  window_ = std::max<std::uint64_t>(window_,
                                    ZSTD_decodingBufferSize_min(header.windowSize, header.frameContentSize));
  return true;
}

Result<> Unpacker::decode(std::string_view& in, const Sink& sink) {
  ZSTD_inBuffer input{in.data(), in.size(), 0};
  for (;;) {
    // A file decoded whole stays in its buffer, where later blocks find what they refer to.
    size_t from = whole_ ? static_cast<size_t>(decoded_) : 0;
    ZSTD_outBuffer output{buffer_.get(), whole_ ? static_cast<size_t>(limit_) : buffer_size_, from};
    size_t ret = ZSTD_decompressStream(ctx_.get(), &output, &input);
    if (ZSTD_isError(ret)) {
      if (whole_ && ZSTD_getErrorCode(ret) == ZSTD_error_dstSize_tooSmall) return fail(more_than(limit_));
      return fail(ZSTD_getErrorName(ret));
    }
    last_ = ret;
    size_t made = output.pos - from;
    if (made > limit_ - decoded_) return fail(more_than(limit_));
    decoded_ += made;
    if (made > 0) {
      if (auto taken = sink({buffer_.get() + from, made}); !taken) return taken;
    }
    // zstd stops at the end of each frame: the next one's header is read first.
    if (ret == 0) frame_start_ = true;
    // A full output buffer may leave decoded bytes waiting inside zstd even when all the
    // input has been taken; a file's own buffer never does.
    bool waiting = !whole_ && output.pos == output.size && ret != 0;
    if (ret == 0 || (input.pos == input.size && !waiting)) {
      in.remove_prefix(input.pos);
      return {};
    }
  }
}

Result<> Unpacker::feed(std::string_view in, const Sink& sink) {
  if (in.empty()) return {};
  if (!ready()) return fail("cannot allocate the zstd decoder");
  if (prefix_due_) {
    if (auto referred = refer_to_prefix(); !referred) return referred;
  }
  while (!in.empty()) {
    if (frame_start_) {
      auto whole = take_header(in);
      if (!whole) return fail(std::move(whole.error()));
      if (!*whole) return {};
      frame_start_ = false;
      std::string header = std::move(header_);
      header_.clear();
      std::string_view head = header;
      if (auto decoded = decode(head, sink); !decoded) return decoded;
      continue;
    }
    if (auto decoded = decode(in, sink); !decoded) return decoded;
  }
  return {};
}

Result<> Unpacker::finish() const {
  if (last_ != 0 || !header_.empty()) return fail("incomplete zstd frame");
  return {};
}

void Unpacker::reset() {
  if (ctx_) ZSTD_DCtx_reset(ctx_.get(), ZSTD_reset_session_only);
  prefix_due_ = !prefix_.empty();
  decoded_ = 0;
  window_ = 0;
  header_.clear();
  frame_start_ = true;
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

}  // namespace update
