#include "text.h"

#include <gtest/gtest.h>

TEST(ToText, ReplacesEachMaximalInvalidSubpart) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"Привет", "Привет"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xE2\x82", "\uFFFD"},                            // a cut-short sequence is one subpart
      {"\xE2\x82\xE2\x82\xAC", "\uFFFD€"},               // then a whole one
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong: never valid, byte by byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\x80\x80", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.in), c.out) << c.in;
}
