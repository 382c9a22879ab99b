// The decoder's memory: a small file is decoded into a buffer of its own size whatever window
// its frames declare; a larger one through a window no larger than its size could use.
#include "update/unpack.h"

#include <gtest/gtest.h>

#include <random>

#include "support.h"

using update::kWholeDecodeLimit;
using update::Unpacker;

namespace {

// `size` bytes that compress quickly at any level and not to nothing.
std::string content(size_t size) {
  std::mt19937 random(1);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 4096) out[i] = static_cast<char>(random());
  return out;
}

constexpr std::uint64_t kMiB = 1 << 20;

// `frame` (one that names no content size) with its header declaring a window of 2^`log`
// bytes instead: what a compressor told so writes, without making one take that memory.
std::string declaring(std::string frame, int log) {
  EXPECT_EQ(frame[4] & 0x20, 0) << "a frame of one segment has no window descriptor";
  frame[5] = static_cast<char>((log - 10) << 3);
  return frame;
}

}  // namespace

TEST(Unpacker, AFrameMayAskForTheWindowItsSizeNeedsAndNoMore) {
  constexpr size_t kSmall = 5000, kLarge = size_t{40} << 20;
  const std::string small = content(kSmall), large = content(kLarge);
  struct {
    const char* name;
    const std::string& data;
    std::string frame;
    bool accepted;
    std::uint64_t memory;  // about what the decoding holds: its buffer or its window
  } cases[] = {
      // What libzstd writes for 40 MiB: a window of 2 MiB at level 3, 8 MiB at level 19.
      {"40 MiB at level 3", large, zstd(large, 3), true, 2 * kMiB},
      {"40 MiB at level 19", large, zstd(large, 19), true, 8 * kMiB},
      {"40 MiB with a window of 64 MiB, the size rounded up", large, zstd_unsized(large, 26), true,
       64 * kMiB},
      {"40 MiB with a window of 128 MiB", large, zstd_unsized(large, 27), false, 0},
      // A small file is its own window, whatever its frame declares.
      {"5000 bytes at level 19", small, zstd(small, 19), true, kSmall},
      {"5000 bytes with a window of 16 KiB", small, zstd_unsized(small, 14), true, kSmall},
      {"5000 bytes with a window of 128 MiB, as zstd --long=27 streams it", small, zstd_unsized(small, 27),
       true, kSmall},
      {"5000 bytes with a window of 2 GiB", small, declaring(zstd_unsized(small, 10), 31), true, kSmall},
  };
  for (const auto& c : cases) {
    Unpacker unpacker(c.data.size());
    // A second try of a download decodes again after its decoder was given back: the same
    // limit holds for the fresh one.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      std::string out;
      auto fed = unpacker.feed(c.frame, [&](std::string_view piece) -> Result<> {
        out.append(piece);
        return {};
      });
      if (c.accepted) {
        ASSERT_TRUE(fed) << c.name << ", try " << attempt << ": " << fed.error().text();
        EXPECT_TRUE(unpacker.finish()) << c.name << ", try " << attempt;
        EXPECT_TRUE(out == c.data) << c.name << ", try " << attempt;
        ASSERT_TRUE(unpacker.memory()) << c.name;
        EXPECT_GE(*unpacker.memory(), c.memory) << c.name;
        EXPECT_LE(*unpacker.memory(), c.memory + kMiB) << c.name;
      } else {
        ASSERT_FALSE(fed) << c.name << ", try " << attempt;
        EXPECT_EQ(fed.error().text(), "the file came damaged: Frame requires too much memory for decoding")
            << c.name;
        EXPECT_EQ(out.size(), 0u) << c.name << ", try " << attempt;
      }
      unpacker.release();
      unpacker.reset();
    }
  }
}

TEST(Unpacker, HeadersAreReadWhereverThePiecesEnd) {
  // Two frames, the second without a content size, a skippable frame between them, given one
  // byte at a time: each header is whole before anything of its frame is decoded.
  const std::string first = content(3000), second = content(9000) + "tail";
  std::string skippable = {'\x50', '\x2a', '\x4d', '\x18', 3, 0, 0, 0, 's', 's', 's'};
  struct {
    const char* name;
    std::uint64_t limit;
  } cases[] = {{"decoded whole", first.size() + second.size()}, {"through a window", 20 * kMiB}};
  for (const auto& c : cases) {
    const std::string body = zstd(first, 1) + skippable + zstd_unsized(second, 12);
    Unpacker unpacker(c.limit);
    EXPECT_EQ(unpacker.memory().has_value(), c.limit <= kWholeDecodeLimit) << c.name;
    std::string out;
    for (char byte : body) {
      auto fed = unpacker.feed(std::string_view(&byte, 1), [&](std::string_view piece) -> Result<> {
        out.append(piece);
        return {};
      });
      ASSERT_TRUE(fed) << c.name << ": " << fed.error().text();
    }
    EXPECT_TRUE(unpacker.finish()) << c.name;
    EXPECT_TRUE(out == first + second) << c.name;
    ASSERT_TRUE(unpacker.memory()) << c.name;
    // A frame's header bytes alone, or a frame cut inside its header, is no whole file.
    unpacker.reset();
    ASSERT_TRUE(unpacker.feed(body.substr(0, 3), [](std::string_view) -> Result<> { return {}; }));
    EXPECT_EQ(unpacker.finish().error().text(), "incomplete zstd frame") << c.name;
    unpacker.reset();
    ASSERT_TRUE(
        unpacker.feed(zstd(first, 1) + body.substr(0, 2), [](std::string_view) -> Result<> { return {}; }));
    EXPECT_EQ(unpacker.finish().error().text(), "incomplete zstd frame") << c.name;
  }
}

TEST(Unpacker, AFrameThatDeclaresMoreThanTheFileIsRefusedBeforeItIsDecoded) {
  const std::string five = "hello";
  struct {
    const char* name;
    std::uint64_t limit;
    std::string body;
    std::string error;
  } cases[] = {
      {"one frame", 5, zstd("hello, world"),
       "the file came damaged: a frame of 12 bytes where 5 are left of the file's 5"},
      {"the second frame", 5, zstd("hel") + zstd("lo!"),
       "the file came damaged: a frame of 3 bytes where 2 are left of the file's 5"},
      {"a large file", 9 * kMiB, zstd(content(10 * kMiB)),
       "the file came damaged: a frame of 10485760 bytes where 9437184 are left of the file's 9437184"},
  };
  for (const auto& c : cases) {
    Unpacker unpacker(c.limit);
    std::string out;
    auto fed = unpacker.feed(c.body, [&](std::string_view piece) -> Result<> {
      out.append(piece);
      return {};
    });
    ASSERT_FALSE(fed) << c.name;
    EXPECT_EQ(fed.error().text(), c.error) << c.name;
    EXPECT_LE(out.size(), 3u) << c.name;
  }
}
