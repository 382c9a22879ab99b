#include "unpack.h"

#include <zstd.h>

void Unpacker::Free::operator()(ZSTD_DCtx_s* c) const { ZSTD_freeDCtx(c); }

Unpacker::Unpacker(std::uint64_t limit) : ctx_(ZSTD_createDCtx()), limit_(limit) {}

Result<> Unpacker::feed(std::string_view in, const Sink& sink) {
  if (!ctx_) return fail("cannot allocate the zstd decoder");
  if (in.empty()) return {};
  if (out_.empty()) out_.resize(ZSTD_DStreamOutSize());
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
  decoded_ = 0;
  last_ = 1;
}
