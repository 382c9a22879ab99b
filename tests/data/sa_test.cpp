/*
 * Checks the lookup of game files without regard to case and the refusal of folders that lack a
 * needed one. `name_equal` is tried on plain strings, while `find` and `check_sa` run against
 * files made in temporary folders. The paths expected from `find` are spelled as stored on disk,
 * not as asked for.
 */
#include "data/sa.h"

#include <gtest/gtest.h>

#include "support.h"

using data::check_sa;
using data::find;
using data::name_equal;

// `@` (0x40) and `[` (0x5B) lie just outside A to Z. Adding 0x20 to them gives the backquote and
// `{`, so those rows catch a fold that reaches one too far at either end.
TEST(NameEqual, FoldsAsciiCapitalsOnly) {
  struct {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"BankLkup.dat", "banklkup.DAT", true},
      {"models", "MODELS", true},
      {"gta3.img", "gta3.im", false},
      {"é", "É", false},
      {"a b", "A B", true},
      {"[", "{", false},  // 0x5B is no capital
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(name_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

class FindTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

TEST_F(FindTest, MixedCaseFolderPassesAndNamesComeAsStored) {
  tmp.write("Models/GTA3.IMG", "x");
  tmp.write("DATA/Gta.dat", "x");
  tmp.write("Audio/config/banklkup.dat", "x");
  EXPECT_TRUE(check_sa(tmp.path()));
  EXPECT_EQ(find(tmp.path(), "audio/CONFIG/BankLkup.dat"), tmp / "Audio/config/banklkup.dat");
  EXPECT_EQ(find(tmp.path(), "models/gta3.img"), tmp / "Models/GTA3.IMG");
  EXPECT_EQ(find(tmp.path(), "models/none"), std::nullopt);
  EXPECT_EQ(find(tmp / "missing", "models"), std::nullopt);
}

TEST_F(FindTest, ExactCaseWinsOverAVariant) {
  fs::create_directories(tmp / "Models");
  fs::create_directories(tmp / "models");
  EXPECT_EQ(find(tmp.path(), "models"), tmp / "models");
  // Without the exact name, whichever variant the listing yields first.
  fs::remove(tmp / "models");
  fs::create_directories(tmp / "MODELS");
  auto found = find(tmp.path(), "models");
  ASSERT_TRUE(found);
  // The order of a directory listing is unspecified, so either spelling is accepted.
  EXPECT_TRUE(*found == tmp / "Models" || *found == tmp / "MODELS");
}

TEST_F(FindTest, NonAsciiAndInvalidNamesDoNotFold) {
  tmp.write("É", "x");
  // The literal is split after \xFF because the `e` that follows is a hex digit and would be read
  // as part of the escape.
  tmp.write(
      "mod\xFF"
      "els",
      "x");
  EXPECT_EQ(find(tmp.path(), "é"), std::nullopt);
  // The path asked for holds U+FFFD, while the one returned keeps the raw byte and can be opened.
  EXPECT_EQ(find(tmp.path(),
                 "mod\uFFFD"
                 "els"),
            tmp /
                "mod\xFF"
                "els");
}

TEST_F(FindTest, RefusalsNameTheFirstFailingPathAsWritten) {
  struct {
    const char* name;
    std::vector<const char*> files;
    const char* dir_instead;  // a directory made in place of this file
    const char* missing;
  } cases[] = {
      {"missing folder", {}, nullptr, "models/gta3.img"},
      {"no gta3.img", {"data/gta.dat", "audio/CONFIG/BankLkup.dat"}, nullptr, "models/gta3.img"},
      {"no gta.dat", {"MODELS/GTA3.IMG", "audio/CONFIG/BankLkup.dat"}, nullptr, "data/gta.dat"},
      {"no bank file", {"models/gta3.img", "data/gta.dat"}, nullptr, "audio/CONFIG/BankLkup.dat"},
      {"a directory for gta3.img",
       {"data/gta.dat", "audio/CONFIG/BankLkup.dat"},
       "models/gta3.img",
       "models/gta3.img"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Only this case checks a folder that does not exist. All three files are missing then, and
    // the message names the first one checked.
    fs::path sa = std::string(c.name) == "missing folder" ? dir / "nothing" : dir.path();
    for (const char* f : c.files) dir.write(f, "x");
    if (c.dir_instead) fs::create_directories(dir / c.dir_instead);
    auto checked = check_sa(sa);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().text(), std::string("в этой папке нет ") + c.missing + ": это не San Andreas")
        << c.name;
    // The refusal stands alone, with no system error chained to it, even when the folder is
    // missing.
    EXPECT_EQ(checked.error().chain().size(), 1u);
  }
}

TEST_F(FindTest, SymlinkToARegularFilePasses) {
  fs::path real = tmp.write("elsewhere/big.img", "x");
  make_sa(tmp / "sa");
  fs::remove(tmp / "sa/models/gta3.img");
  fs::create_symlink(real, tmp / "sa/models/gta3.img");
  EXPECT_TRUE(check_sa(tmp / "sa"));
  // The link itself remains, so the refusal that follows shows that the check looks at what the
  // link names.
  fs::remove(real);  // now dangling
  EXPECT_FALSE(check_sa(tmp / "sa"));
}
