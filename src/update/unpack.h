// The one zstd decoding loop of the program: downloads, the publisher's checks and the fuzz
// target all decode through it. No dictionary; libzstd's default limits.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "error.h"

struct ZSTD_DCtx_s;

class Unpacker {
 public:
  // Every decoded piece, in order; an error stops the decoding with that error.
  using Sink = std::function<Result<>(std::string_view)>;

  // `limit`: the most bytes the whole input may decode to.
  explicit Unpacker(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

  // Decodes `in`, one or more frames or parts of frames, and hands what it decodes to `sink`.
  // Fails with zstd's message, with the sink's error, or with "decodes to more than {limit}
  // bytes" as soon as the output would pass the limit; nothing beyond the limit reaches the sink.
  Result<> feed(std::string_view in, const Sink& sink);

  // Succeeds when the input given so far ended exactly at the end of a whole frame. The
  // decoder never says that its input was empty or stopped inside a frame, so that is told
  // from its last answer: "incomplete zstd frame".
  Result<> finish() const;

  std::uint64_t decoded() const { return decoded_; }

  // Forgets the input given so far, for a stream that starts again from its first byte.
  void reset();

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* c) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
  std::vector<char> out_;
  std::uint64_t limit_;
  std::uint64_t decoded_ = 0;
  size_t last_ = 1;  // zstd's last answer: 0 exactly at the end of a frame
};
