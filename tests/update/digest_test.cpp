#include "update/digest.h"

#include <gtest/gtest.h>

#include "support.h"

using update::digest_text;
using update::parse_digest;
using update::sha256_of;

TEST(Sha256Of, KnownDigestsAndErrors) {
  TempDir tmp;
  EXPECT_EQ(sha256_of(tmp.write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_of(tmp.write("abc", "abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across the 1 MiB buffer's edge.
  std::string big((1 << 20) + 3, 'x');
  EXPECT_EQ(sha256_of(tmp.write("big", big)).value(), sha256_hex(big));
  auto missing = sha256_of(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), std::generic_category().message(ENOENT));
  auto dir = sha256_of(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), std::generic_category().message(EISDIR));
}

// Digest text is exactly 64 lowercase hex digits: anything else names no digest, so that a
// digest compares equal to a text only when the text is the one the manifest would write.
TEST(DigestText, ReadsOnlyWhatItWrites) {
  const std::string abc = sha256_hex("abc");
  auto parsed = parse_digest(abc);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(digest_text(*parsed), abc);
  std::string capitals = abc;
  for (char& c : capitals) c = static_cast<char>(toupper(c));
  const std::string refused[] = {
      "", abc.substr(1), abc + "0", capitals, "g" + abc.substr(1), abc.substr(1) + " ", "0x" + abc.substr(2),
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_digest(text)) << text;
}
