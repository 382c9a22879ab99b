// The decoder's window: a frame may ask for what its file's size needs, as a compressor makes
// it, and no more, whoever made it.
#include "unpack.h"

#include <gtest/gtest.h>

#include <random>

#include "support.h"

namespace {

// `size` bytes that compress quickly at any level and not to nothing.
std::string content(size_t size) {
  std::mt19937 random(1);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 4096) out[i] = static_cast<char>(random());
  return out;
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
  } cases[] = {
      // What libzstd writes for 40 MiB: a window of 2 MiB at level 3, 8 MiB at level 19.
      {"40 MiB at level 3", large, zstd(large, 3), true},
      {"40 MiB at level 19", large, zstd(large, 19), true},
      {"40 MiB with a window of 32 MiB, the most for any size", large, zstd_unsized(large, 25), true},
      {"40 MiB with a window of 64 MiB", large, zstd_unsized(large, 26), false},
      // A frame that names its size is given a window no larger than the file.
      {"5000 bytes at level 19", small, zstd(small, 19), true},
      {"5000 bytes with a window of 8 KiB, the size rounded up", small, zstd_unsized(small, 13), true},
      {"5000 bytes with a window of 16 KiB", small, zstd_unsized(small, 14), false},
      {"5000 bytes with a window of 128 MiB, as zstd --long=27 streams it", small, zstd_unsized(small, 27),
       false},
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
      } else {
        ASSERT_FALSE(fed) << c.name << ", try " << attempt;
        EXPECT_EQ(fed.error().text(), "Frame requires too much memory for decoding") << c.name;
        EXPECT_EQ(out.size(), 0u) << c.name << ", try " << attempt;
      }
      unpacker.release();
      unpacker.reset();
    }
  }
}
