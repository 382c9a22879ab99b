#include "data/mirror.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "data/sa.h"
#include "support.h"

using data::find;
using data::make;

namespace {

struct Seen {
  ino_t inode;
  timespec changed;
  off_t size;
};

// Every file and folder below `root`, with what would show that it was touched.
std::map<std::string, Seen> snapshot(const fs::path& root) {
  std::map<std::string, Seen> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
#ifdef __APPLE__
    const timespec& changed = st.st_ctimespec;
#else
    const timespec& changed = st.st_ctim;
#endif
    out[fs::relative(e.path(), root).string()] = {st.st_ino, changed, st.st_size};
  }
  return out;
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Every entry below `root`, links not followed, by relative path.
std::set<std::string> entries(const fs::path& root) {
  std::set<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

class MirrorTest : public ::testing::Test {
 protected:
  MirrorTest() {
    tmp.write("sa/models/gta3.img", "img");
    tmp.write("sa/Data/gta.dat", "gta.dat content");
    tmp.write("sa/AUDIO/CONFIG/BankLkup.dat", "bank");
    tmp.write("sa/Anim/ped.ifp", "anim");
    tmp.write("sa/Anim/CUTS.IMG", "cuts");
    tmp.write("sa/AUDIO/Streams/radio", "streams");
    tmp.write("sa/AUDIO/SFX/feet", "sfx");
    tmp.write("sa/Data/Maps/x.ipl", "map");
    tmp.write("sa/models/cutscene.img", "cutscene");
    tmp.write("sa/models/txd/gen.txd", "txd");
    tmp.write("sa/Text/american.gxt", "text");
    tmp.write("sa/other/notes.txt", "not mirrored");
    fs::create_directories(sa / "models/empty");
  }
  TempDir tmp;
  fs::path sa = tmp / "sa";
  fs::path data = tmp / "home/data";
};

}  // namespace

TEST_F(MirrorTest, MirrorsTheFiveFoldersLowerCaseByHardLinks) {
  ASSERT_TRUE(make(sa, data));
  for (const char* rel : {"anim/ped.ifp", "audio/CONFIG/BankLkup.dat", "audio/SFX/feet", "data/gta.dat",
                          "data/Maps/x.ipl", "models/gta3.img", "models/txd/gen.txd", "text/american.gxt"}) {
    auto source = find(sa, rel);
    ASSERT_TRUE(source) << rel;
    EXPECT_EQ(inode(data / rel), inode(*source)) << rel;
  }
  EXPECT_TRUE(fs::is_directory(data / "models/empty"));
  for (const char* left_out : {"anim/CUTS.IMG", "audio/Streams", "models/cutscene.img", "other"})
    EXPECT_FALSE(fs::exists(data / left_out)) << left_out;
}

TEST_F(MirrorTest, MissingAnimAndTextArePassedOver) {
  fs::remove_all(sa / "Anim");
  fs::remove_all(sa / "Text");
  ASSERT_TRUE(make(sa, data));
  EXPECT_FALSE(fs::exists(data / "anim"));
  EXPECT_FALSE(fs::exists(data / "text"));
  EXPECT_TRUE(fs::exists(data / "models/gta3.img"));
}

TEST_F(MirrorTest, SecondRunTouchesNothingAndStrangersStay) {
  ASSERT_TRUE(make(sa, data));
  tmp.write("home/data/audio/streams/kept", "from before");
  tmp.write("home/data/models/cutscene.img", "kept copy");
  tmp.write("home/data/models/stranger.dff", "no source");
  auto before = snapshot(data);
  ASSERT_TRUE(make(sa, data));
  auto after = snapshot(data);
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [rel, seen] : before) {
    ASSERT_TRUE(after.count(rel)) << rel;
    EXPECT_EQ(after[rel].inode, seen.inode) << rel;
    EXPECT_EQ(after[rel].changed.tv_sec, seen.changed.tv_sec) << rel;
    EXPECT_EQ(after[rel].changed.tv_nsec, seen.changed.tv_nsec) << rel;
  }
}

TEST_F(MirrorTest, SizeDecidesWhetherATargetIsRelinked) {
  ASSERT_TRUE(make(sa, data));
  // A truncated copy in place of the link is linked again.
  fs::remove(data / "data/gta.dat");
  tmp.write("home/data/data/gta.dat", "cut");
  // A same-size file with other contents is left alone.
  fs::remove(data / "text/american.gxt");
  tmp.write("home/data/text/american.gxt", "TEXT");
  ASSERT_TRUE(make(sa, data));
  EXPECT_EQ(inode(data / "data/gta.dat"), inode(sa / "Data/gta.dat"));
  EXPECT_EQ(slurp(data / "text/american.gxt"), "TEXT");
}

TEST_F(MirrorTest, SymlinkedSourceFolderBecomesARealFolder) {
  tmp.write("elsewhere/radar.txd", "radar");
  fs::create_directory_symlink(tmp / "elsewhere", sa / "models/linked");
  ASSERT_TRUE(make(sa, data));
  EXPECT_FALSE(fs::is_symlink(data / "models/linked"));
  EXPECT_TRUE(fs::is_directory(data / "models/linked"));
  EXPECT_EQ(slurp(data / "models/linked/radar.txd"), "radar");
}

TEST_F(MirrorTest, InvalidUtf8NameBecomesReplacementCharacter) {
  tmp.write("sa/models/bad\xFFname.dff", "x");
  ASSERT_TRUE(make(sa, data));
  EXPECT_TRUE(fs::exists(data / "models/bad\uFFFDname.dff"));
}

TEST_F(MirrorTest, AFileWhereATargetFolderBelongsEndsTheRun) {
  fs::create_directories(data / "models");
  spit(data / "models/txd", "a file, not a folder");
  auto made = make(sa, data);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(),
            (data / "models/txd").string() + ": " + std::generic_category().message(ENOTDIR));
  EXPECT_EQ(slurp(data / "models/txd"), "a file, not a folder");
  EXPECT_FALSE(fs::exists(data / "text"));  // later folders are not visited
}

TEST_F(MirrorTest, UnlistableSourceFolderNamesItsPath) {
  fs::permissions(sa / "models/txd", fs::perms::none);
  auto text = as_ordinary_user(tmp.path(), [&] {
    auto made = make(sa, data);
    return made ? std::string("made") : made.error().text();
  });
  EXPECT_EQ(text, (sa / "models/txd").string() + ": " + std::generic_category().message(EACCES));
}

TEST_F(MirrorTest, RefusedFolderLeavesTheDataDirectoryUncreated) {
  fs::remove(sa / "Data/gta.dat");
  auto made = make(sa, data);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "в этой папке нет data/gta.dat: это не San Andreas");
  EXPECT_FALSE(fs::exists(data));
}

TEST_F(MirrorTest, CopiesWhereLinksFailAcrossFileSystems) {
  OtherFileSystem other(tmp.path());
  if (!other.path()) GTEST_SKIP() << "no second file system to mirror into (/dev/shm missing or the same)";
  fs::path copies = *other.path() / "data";
  ASSERT_TRUE(make(sa, copies));
  EXPECT_NE(inode(copies / "models/gta3.img"), inode(sa / "models/gta3.img"));
  EXPECT_EQ(slurp(copies / "models/gta3.img"), slurp(sa / "models/gta3.img"));
  auto before = snapshot(copies);
  ASSERT_TRUE(make(sa, copies));
  auto after = snapshot(copies);
  for (const auto& [rel, seen] : before) EXPECT_EQ(after[rel].changed.tv_nsec, seen.changed.tv_nsec) << rel;
}

TEST_F(MirrorTest, LoopsDevicesAndLinksAreReadAsFindLReadsThem) {
  tmp.write("store/linked.txd", "reached through a relative link");
  fs::create_directory_symlink(".", sa / "models/loop");
  fs::create_directory_symlink("..", sa / "models/up");
  fs::create_directory_symlink("../..", sa / "models/txd/round");
  ASSERT_EQ(mkfifo((sa / "models/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", sa / "models/zero");
  fs::create_symlink("../../../store/linked.txd", sa / "models/txd/linked.txd");
  fs::create_symlink("missing", sa / "models/nowhere");
  fs::create_symlink("circle.b", sa / "models/circle.a");
  fs::create_symlink("circle.a", sa / "models/circle.b");
  const std::set<std::string> real = {
      "anim",
      "anim/ped.ifp",
      "audio",
      "audio/CONFIG",
      "audio/CONFIG/BankLkup.dat",
      "audio/SFX",
      "audio/SFX/feet",
      "data",
      "data/gta.dat",
      "data/Maps",
      "data/Maps/x.ipl",
      "models",
      "models/empty",
      "models/gta3.img",
      "models/txd",
      "models/txd/gen.txd",
      "models/txd/linked.txd",
      "text",
      "text/american.gxt",
  };

  OtherFileSystem other(tmp.path());
  std::vector<fs::path> targets{tmp / "home/data"};             // hard links
  if (other.path()) targets.push_back(*other.path() / "data");  // copies
  for (const auto& data : targets) {
    // A walk that followed the FIFO would hang, one into /dev/zero would write until the disk is
    // full: the child stops either.
    std::string made = in_child(
        [&] {
          rlimit small{1 << 20, 1 << 20};
          setrlimit(RLIMIT_FSIZE, &small);
          auto r = make(sa, data);
          return r ? std::string("made") : r.error().text();
        },
        20);
    ASSERT_EQ(made, "made") << data;
    EXPECT_EQ(entries(data), real) << data;
    EXPECT_FALSE(fs::is_symlink(data / "models/txd/linked.txd")) << data;
    EXPECT_EQ(slurp(data / "models/txd/linked.txd"), "reached through a relative link") << data;
    // Nothing to do the next time: the file is there with its size.
    auto before = snapshot(data);
    ASSERT_TRUE(make(sa, data)) << data;
    auto after = snapshot(data);
    for (const auto& [rel, seen] : before) {
      EXPECT_EQ(after[rel].inode, seen.inode) << data << " " << rel;
      EXPECT_EQ(after[rel].changed.tv_nsec, seen.changed.tv_nsec) << data << " " << rel;
    }
  }
  // Where links can be made, the mirror links the file the link names, not the link.
  EXPECT_EQ(inode(tmp / "home/data/models/txd/linked.txd"), inode(tmp / "store/linked.txd"));
}

TEST_F(MirrorTest, ALinkIntoTheMirrorItselfIsNotFollowedRound) {
  fs::path data = tmp / "home/data";
  ASSERT_TRUE(make(sa, data));
  // Each pass of such a walk would find one more level to copy, until the path is too long.
  fs::create_directory_symlink(data / "models", sa / "models/mirror");
  fs::create_directory_symlink(data / "models/txd", sa / "models/txd/itself");
  ASSERT_TRUE(make(sa, data));
  ASSERT_TRUE(make(sa, data));
  EXPECT_FALSE(fs::exists(data / "models/mirror/mirror"));
  EXPECT_FALSE(fs::exists(data / "models/txd/itself/itself"));
  EXPECT_TRUE(fs::exists(data / "models/txd/gen.txd"));
}
