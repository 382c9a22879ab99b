/*
 * Pins down where the launcher's data folder lies and the exact JSON text of its settings. The
 * encoder's output is compared byte for byte, then mostly fed back to the parser, so both sides
 * must agree on one form. The parser also runs through tables of texts: an unusable limit costs
 * only the limit, while an unusable folder value rejects the whole text.
 */
#include "shell/settings.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "shell/home.h"
#include "support.h"

using shell::encode_settings;
using shell::launcher_home;
using shell::parse_settings;
using shell::Settings;

TEST(Home, FromHomeOrTheUserDatabase) {
  {
    ScopedEnv env("HOME", "/some/where");
    EXPECT_EQ(launcher_home().value(), "/some/where/Library/Application Support/VelmorDrovask");
  }
  passwd* pw = getpwuid(getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  // Copied into a path of its own at once, since a later getpwuid call may overwrite what pw
  // points to.
  fs::path expected = fs::path(pw->pw_dir) / "Library/Application Support/VelmorDrovask";
  {
    // An empty HOME counts as an absent one; otherwise the result would be a relative path.
    ScopedEnv env("HOME", "");
    EXPECT_EQ(launcher_home().value(), expected);
  }
  {
    ScopedEnv env("HOME", std::nullopt);
    EXPECT_EQ(launcher_home().value(), expected);
  }
}

TEST(SettingsFile, WritesTheExactForm) {
  auto bytes = encode_settings(Settings{"/tmp/abcdefgh"});  // 13 characters
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "{\n  \"sa\": \"/tmp/abcdefgh\"\n}");
  // 11 bytes before the path, 13 of path and 3 after it: no newline ends the text.
  EXPECT_EQ(bytes->size(), 27u);

  // Split after \x1b because a hex escape swallows every hex digit that follows, and the e of
  // "esc" is one.
  std::string odd =
      "/a \"quoted\" \\ back\x1b"
      "esc\ttab/Папка";
  auto escaped = encode_settings(Settings{odd});
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, "{\n  \"sa\": \"/a \\\"quoted\\\" \\\\ back\\u001besc\\ttab/Папка\"\n}");
  EXPECT_EQ(parse_settings(*escaped).value().sa, fs::path(odd));

  // The byte FF occurs nowhere in UTF-8, so encoding must fail.
  auto invalid = encode_settings(Settings{"/bad\xFF"});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "path contains invalid UTF-8 characters");
}

TEST(SettingsFile, WritesTheLimitBeforeTheFolder) {
  auto bytes = encode_settings(Settings{"/x", 1 << 20});
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, "{\n  \"download_limit\": 1048576,\n  \"sa\": \"/x\"\n}");
  EXPECT_EQ(parse_settings(*bytes).value().download_limit, std::uint64_t{1} << 20);
}

// A limit that is not a non-negative integer is no limit, and the file stays a settings file.
TEST(SettingsFile, ALimitOfAnotherKindIsNoLimit) {
  struct {
    const char* text;
    // Zero is kept as a value distinct from no limit. 1e6 is whole but not written as an integer,
    // and the twenty nines exceed the 64-bit maximum, 18446744073709551615.
    std::optional<std::uint64_t> limit;
  } cases[] = {
      {R"({"sa": "/x"})", std::nullopt},
      {R"({"download_limit": 524288, "sa": "/x"})", 524288},
      {R"({"sa": "/x", "download_limit": 0})", 0},
      {R"({"download_limit": -1, "sa": "/x"})", std::nullopt},
      {R"({"download_limit": 1.5, "sa": "/x"})", std::nullopt},
      {R"({"download_limit": 1e6, "sa": "/x"})", std::nullopt},
      {R"({"download_limit": "1048576", "sa": "/x"})", std::nullopt},
      {R"({"download_limit": null, "sa": "/x"})", std::nullopt},
      {R"({"download_limit": [5], "sa": "/x"})", std::nullopt},
      {R"({"download_limit": {"a": 5}, "sa": "/x"})", std::nullopt},
      {R"({"a": {"download_limit": 5}, "sa": "/x"})", std::nullopt},
      {R"({"download_limit": 99999999999999999999, "sa": "/x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->sa, fs::path("/x")) << c.text;
    EXPECT_EQ(r->download_limit, c.limit) << c.text;
  }
}

TEST(SettingsFile, ReadsStrictly) {
  struct {
    const char* text;
    bool valid;
    // Unknown keys are skipped with whatever they nest, but a repeated "sa" is refused. An array
    // must hold exactly one element, which is taken as the folder.
    std::optional<fs::path> sa;
  } cases[] = {
      {R"({"sa": "/x"})", true, "/x"},
      {" \n{\"sa\": \"/x\"}\r\n\t", true, "/x"},
      {R"({"sa": null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"other": 1})", true, std::nullopt},
      {R"({"a": {"sa": 5}, "sa": "/x", "b": [1, {"c": null}]})", true, "/x"},
      {R"(["/x"])", true, "/x"},
      {R"([null])", true, std::nullopt},
      {R"({"sa": "/x"} x)", false, {}},
      {R"({"sa": "/x", "sa": "/y"})", false, {}},
      {R"({"sa": "/x"}{})", false, {}},
      {R"({"sa": 5})", false, {}},
      {R"({"sa": ["/x"]})", false, {}},
      {R"([])", false, {}},
      {R"(["/x", "/y"])", false, {}},
      {R"([{"sa": "/x"}])", false, {}},
      {R"("/x")", false, {}},
      {"", false, {}},
      {"\xEF\xBB\xBF{\"sa\": \"/x\"}", false, {}},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (r && c.valid) {
      EXPECT_EQ(r->sa, c.sa) << c.text;
    }
  }
}
