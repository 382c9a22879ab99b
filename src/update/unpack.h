// The one zstd decoding loop of the program: downloads, patches, the publisher's checks and the
// fuzz targets all decode through it. No dictionary. The decoder's window, which is the memory a
// frame makes it take, is held to what the content's size needs: a server cannot choose it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct ZSTD_DCtx_s;

// The window log a patch from content of `size` bytes is made with, and the most a launcher
// lets a patch from such content use: matches reach from anywhere in a new file up to twice the
// old one's size back, so moved content is still found in the old file (2^log >= 2 * size,
// within zstd's bounds).
int patch_window_log(std::uint64_t size);
// The largest window log a launcher lets a patch from content of `size` bytes use: zstd's
// default limit, or patch_window_log(size) where that is larger.
int patch_window_limit(std::uint64_t size);
// The largest window log a launcher lets a whole file of at most `size` bytes use: the size
// rounded up to a power of two (zstd's smallest window, 1 KiB, at least), and never above
// 32 MiB (2^25). A compressor writes no larger window than the content for a frame that names
// its size, nor above 8 MiB for any size up to level 19, so only a frame made to take memory
// asks for more.
int file_window_limit(std::uint64_t size);

class Unpacker {
 public:
  // Every decoded piece, in order; an error stops the decoding with that error.
  using Sink = std::function<Result<>(std::string_view)>;

  // `limit`: the most bytes the whole input may decode to; a frame may then use a window of
  // file_window_limit(limit) at most. With a `prefix` (the earlier content a patch was made
  // from, which must stay in place while the Unpacker decodes) the first frame decodes against
  // it, and the window may reach patch_window_limit(its size) instead. A frame that asks for a
  // larger window fails with zstd's "Frame requires too much memory for decoding".
  explicit Unpacker(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                    std::string_view prefix = {});

  // Decodes `in`, one or more frames or parts of frames, and hands what it decodes to `sink`.
  // Fails with zstd's message, with the sink's error, or with "decodes to more than {limit}
  // bytes" as soon as the output would pass the limit; nothing beyond the limit reaches the sink.
  Result<> feed(std::string_view in, const Sink& sink);

  // Succeeds when the input given so far ended exactly at the end of a whole frame. The
  // decoder never says that its input was empty or stopped inside a frame, so that is told
  // from its last answer: "incomplete zstd frame".
  Result<> finish() const;

  std::uint64_t decoded() const { return decoded_; }

  // Forgets the input given so far, for a stream that starts again from its first byte (against
  // the prefix again, if there is one).
  void reset();

  // Gives the decoder's memory back (its window, up to the size of the file) between tries and
  // once the input has ended: a download holds it only while its bytes arrive. The counts stay;
  // the next feed takes a fresh decoder, so call it only between whole streams or after reset().
  void release();

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* c) const;
  };
  // Makes the decoder if it is not there yet; false when it cannot be had.
  bool ready();
  // Sets the prefix up for the next frame; zstd forgets it once that frame has begun.
  Result<> refer_to_prefix();

  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
  std::string_view prefix_;
  bool prefix_due_ = false;
  int window_log_max_;
  std::vector<char> out_;
  std::uint64_t limit_;
  std::uint64_t decoded_ = 0;
  size_t last_ = 1;  // zstd's last answer: 0 exactly at the end of a frame
};

// Decodes the open file `fd` from byte `from` to its end through `unpacker` into `sink`, reading
// by offset (the descriptor's own position is neither used nor moved). More than `most` bytes of
// input fail with "longer than {most} bytes" before any of the excess is decoded. Gives how many
// bytes were read; fails with the operating system's error of a read, the decoder's or the
// sink's.
Result<std::uint64_t> unpack_file(int fd, std::uint64_t from, Unpacker& unpacker, const Unpacker::Sink& sink,
                                  std::uint64_t most = std::numeric_limits<std::uint64_t>::max());
