// The one zstd decoding loop of the program: downloads, patches, the publisher's checks and the
// fuzz targets all decode through it. No dictionary. Every frame that libzstd's default limits
// accept decodes, with a content size or without (as from a pipe), at any level, with
// long-distance matching, several in a row; and the memory a frame makes the decoder take is held
// to what the content's signed size needs, whatever the frame declares: a server cannot choose it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "update/limits.h"

struct ZSTD_DCtx_s;

namespace update {

// The window log a patch from content of `size` bytes is made with, and the most a launcher
// lets a patch from such content use: matches reach from anywhere in a new file up to twice the
// old one's size back, so moved content is still found in the old file (2^log >= 2 * size,
// within zstd's bounds).
int patch_window_log(std::uint64_t size);
// The largest window log a launcher lets a patch from content of `size` bytes use: zstd's
// default limit, or patch_window_log(size) where that is larger.
int patch_window_limit(std::uint64_t size);
// The largest window log a launcher lets a file of `size` bytes, larger than kWholeDecodeLimit,
// use: the size rounded up to a power of two, 8 MiB at least, and within libzstd's default
// limit (128 MiB). A compressor writes no larger window than the content for a frame that names
// its size, so only a frame made to take memory asks for more.
int file_window_limit(std::uint64_t size);

// The most memory the decoding of a file of `size` bytes may hold, whatever its frames declare:
// its own size when it is decoded whole, else the largest window it may use.
std::uint64_t decoder_memory(std::uint64_t size);

// The most compressed bytes a file of `size` bytes may come as: zstd's worst case for one frame,
// with room for the headers and checksums of a few more, as a publisher may split a file.
std::uint64_t packed_bound(std::uint64_t size);

class Unpacker {
 public:
  // Every decoded piece, in order; an error stops the decoding with that error.
  using Sink = std::function<Result<>(std::string_view)>;

  // `limit`: the most bytes the whole input may decode to, the file's signed size. A file of at
  // most kWholeDecodeLimit bytes is decoded into a buffer of `limit` bytes; a larger one through a
  // window of file_window_limit(limit) at most. With a `prefix` (the earlier content a patch was
  // made from, which must stay in place while the Unpacker decodes) the first frame decodes
  // against it, and the window may reach patch_window_limit(its size) instead.
  explicit Unpacker(std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                    std::string_view prefix = {});

  // Decodes `in`, one or more frames or parts of frames, and hands what it decodes to `sink`.
  // Each frame's header is read before anything of the frame is decoded: a frame that declares
  // a larger window than allowed, or more content than is left of the limit, fails with "the
  // file came damaged" over the reason (zstd's "Frame requires too much memory for decoding" for
  // the window), before the decoder takes any memory for it. Fails otherwise with zstd's
  // message, with the sink's error, or with "decodes to more than {limit} bytes" as soon as the
  // output would pass the limit; nothing beyond the limit reaches the sink.
  Result<> feed(std::string_view in, const Sink& sink);

  // Succeeds when the input given so far ended exactly at the end of a whole frame. The
  // decoder never says that its input was empty or stopped inside a frame, so that is told
  // from its last answer: "incomplete zstd frame".
  Result<> finish() const;

  std::uint64_t decoded() const { return decoded_; }

  // The memory the decoding of this file holds while it goes on, beside the decoder's few
  // hundred KiB of its own: the buffer of a file decoded whole (known from the start), else the
  // window the frames read so far declared (none before the first frame's header has arrived; a
  // later frame of the same file may declare a larger one, never beyond what the file may use).
  std::optional<std::uint64_t> memory() const;

  // Forgets the input given so far, for a stream that starts again from its first byte (against
  // the prefix again, if there is one).
  void reset();

  // Gives the decoder's memory back (its window or its buffer) between tries and once the input
  // has ended: a download holds it only while its bytes arrive. The counts stay; the next feed
  // takes a fresh decoder, so call it only between whole streams or after reset().
  void release();

 private:
  struct Free {
    void operator()(ZSTD_DCtx_s* c) const;
  };
  // Makes the decoder if it is not there yet; false when it cannot be had.
  bool ready();
  // Sets the prefix up for the next frame; zstd forgets it once that frame has begun.
  Result<> refer_to_prefix();
  // Takes the bytes of the next frame's header from the front of `in`. True once the header is
  // whole (or the bytes are no frame's, which zstd then tells) and allowed; false when `in` ended
  // first.
  Result<bool> take_header(std::string_view& in);
  // Decodes from the front of `in` up to the end of a frame or of `in`, whichever comes first.
  Result<> decode(std::string_view& in, const Sink& sink);

  std::unique_ptr<ZSTD_DCtx_s, Free> ctx_;
  std::string_view prefix_;
  bool prefix_due_ = false;
  bool whole_;  // decoded into `buffer_`, which stays as it is between calls
  int window_log_max_;
  std::unique_ptr<char[]> buffer_;
  size_t buffer_size_ = 0;
  std::uint64_t limit_;
  std::uint64_t decoded_ = 0;
  std::uint64_t window_ = 0;  // the largest window a frame of this stream declared
  std::string header_;        // the next frame's first bytes, until its header is whole
  bool frame_start_ = true;   // the next byte begins a frame
  size_t last_ = 1;           // zstd's last answer: 0 exactly at the end of a frame
};

// A decoding error of the file `name` as the player reads it, `name` its subject: a frame
// refused as damaged reads "{name}: the file came damaged" over the reason.
Error decoding_error(std::string_view name, Error error);

// Decodes the open file `fd` from byte `from` to its end through `unpacker` into `sink`, reading
// by offset (the descriptor's own position is neither used nor moved). More than `most` bytes of
// input fail with "longer than {most} bytes" before any of the excess is decoded. Gives how many
// bytes were read; fails with the operating system's error of a read, the decoder's or the
// sink's.
Result<std::uint64_t> unpack_file(int fd, std::uint64_t from, Unpacker& unpacker, const Unpacker::Sink& sink,
                                  std::uint64_t most = std::numeric_limits<std::uint64_t>::max());

}  // namespace update
