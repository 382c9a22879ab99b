/*
 * Runs the mirroring of a game folder against real temporary trees and checks what stands on disk
 * afterwards. The fixture tests call `make` on one prepared source tree and compare inodes, change
 * times and contents. The table test at the end calls `walk` on one folder at a time and compares
 * the whole resulting tree with the expected one. Several tests call `make` again over a finished
 * mirror, because a repeated run has to leave it as it is.
 */
#include "data/mirror.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "data/sa.h"
#include "support.h"
#include "temporary.h"

using data::find;
using data::make;

namespace {

// A replaced file usually shows as another inode, and a write in place or an added hard link as a
// later status-change time, so the two together catch both kinds of touch.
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
    // Uses lstat so that a link is recorded as itself and a dangling one still has values.
    lstat(e.path().c_str(), &st);
#ifdef __APPLE__
    // macOS spells the status-change field st_ctimespec, Linux st_ctim.
    const timespec& changed = st.st_ctimespec;
#else
    const timespec& changed = st.st_ctim;
#endif
    out[fs::relative(e.path(), root).string()] = {st.st_ino, changed, st.st_size};
  }
  return out;
}

// Follows links, so a symlink would report the inode of the file it names. A failed call is
// reported with the path but does not end the test.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Every entry below `root`, links not followed, by relative path.
std::set<std::string> entries(const fs::path& root) {
  std::set<std::string> out;
  // The iterator by default lists a directory link without entering it, so a looping link cannot
  // trap the listing.
  for (auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// The source tree spells its top folders in mixed case and holds entries that must be left out:
// CUTS.IMG, Streams, cutscene.img and the folder `other`. `data` is only named here, not created,
// so the first `make` of a test starts without a target unless the test puts one there.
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
  // Declared before `sa` and `data`, which are initialised from it.
  TempDir tmp;
  fs::path sa = tmp / "sa";
  fs::path data = tmp / "home/data";
};

}  // namespace

// Equal inodes prove a hard link, since a copy would have the same content under another inode.
// Only the top folder's name is lowered: AUDIO becomes `audio`, while CONFIG/BankLkup.dat below it
// keeps its spelling.
TEST_F(MirrorTest, MirrorsTheFiveFoldersLowerCaseByHardLinks) {
  ASSERT_TRUE(make(sa, data));
  for (const char* rel : {"anim/ped.ifp", "audio/CONFIG/BankLkup.dat", "audio/SFX/feet", "data/gta.dat",
                          "data/Maps/x.ipl", "models/gta3.img", "models/txd/gen.txd", "text/american.gxt"}) {
    // The lookup ignores case, as `anim/ped.ifp` is stored as `Anim/ped.ifp`. The assertion after
    // it keeps an empty result from being dereferenced.
    auto source = find(sa, rel);
    ASSERT_TRUE(source) << rel;
    EXPECT_EQ(inode(data / rel), inode(*source)) << rel;
  }
  EXPECT_TRUE(fs::is_directory(data / "models/empty"));
  for (const char* left_out : {"anim/CUTS.IMG", "audio/Streams", "models/cutscene.img", "other"})
    EXPECT_FALSE(fs::exists(data / left_out)) << left_out;
}

// The absence of these two folders is no error, and no empty folder is made in their place. A
// missing `data/gta.dat`, by contrast, refuses the whole run, as a later test shows.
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
  // The three added files have no mirrored counterpart: two stand at paths that the mirror leaves
  // out, and the third has no source at all. They are written before the first snapshot, so the
  // comparison covers them along with the links.
  tmp.write("home/data/audio/streams/kept", "from before");
  tmp.write("home/data/models/cutscene.img", "kept copy");
  tmp.write("home/data/models/stranger.dff", "no source");
  auto before = snapshot(data);
  ASSERT_TRUE(make(sa, data));
  auto after = snapshot(data);
  // Equal counts, together with every old path being found again below, mean that no entry was
  // added or lost.
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [rel, seen] : before) {
    ASSERT_TRUE(after.count(rel)) << rel;
    EXPECT_EQ(after[rel].inode, seen.inode) << rel;
    // Making another hard link to a file moves its change time, so even a relink to the same inode
    // would show here.
    EXPECT_EQ(after[rel].changed.tv_sec, seen.changed.tv_sec) << rel;
    EXPECT_EQ(after[rel].changed.tv_nsec, seen.changed.tv_nsec) << rel;
  }
}

// Only sizes decide. "cut" has 3 bytes against the 15 of "gta.dat content", so the target is
// replaced, while "TEXT" and "text" both have 4 and the target stays.
TEST_F(MirrorTest, SizeDecidesWhetherATargetIsRelinked) {
  ASSERT_TRUE(make(sa, data));
  // A truncated copy in place of the link is linked again.
  fs::remove(data / "data/gta.dat");
  // The link was removed first, so this is a new file with its own inode and the source keeps its
  // 15 bytes.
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
  // `is_directory` follows links and would accept a symlink to a folder, so this check is needed
  // beside it.
  EXPECT_FALSE(fs::is_symlink(data / "models/linked"));
  EXPECT_TRUE(fs::is_directory(data / "models/linked"));
  EXPECT_EQ(slurp(data / "models/linked/radar.txd"), "radar");
}

// The byte 0xFF cannot occur in UTF-8. The mirrored name carries U+FFFD in its place, and the
// content is still reached through the source's raw name.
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
  // The system's words are taken from `generic_category` rather than written out, so the
  // expectation follows the wording of the platform.
  EXPECT_EQ(made.error().text(),
            (data / "models/txd").string() + ": " + std::generic_category().message(ENOTDIR));
  EXPECT_EQ(slurp(data / "models/txd"), "a file, not a folder");
  EXPECT_FALSE(fs::exists(data / "text"));  // later folders are not visited
}

// Permission bits do not hold back root, so the run goes through `as_ordinary_user`; otherwise a
// test started as root would list the folder and succeed.
TEST_F(MirrorTest, UnlistableSourceFolderNamesItsPath) {
  fs::permissions(sa / "models/txd", fs::perms::none);
  auto text = as_ordinary_user(tmp.path(), [&] {
    auto made = make(sa, data);
    return made ? std::string("made") : made.error().text();
  });
  EXPECT_EQ(text, (sa / "models/txd").string() + ": " + std::generic_category().message(EACCES));
}

// The refusal comes before anything is written, so not even the data directory appears. The
// message names the path in the launcher's own spelling, `data/gta.dat`, although the tree stores
// the folder as `Data`.
TEST_F(MirrorTest, RefusedFolderLeavesTheDataDirectoryUncreated) {
  fs::remove(sa / "Data/gta.dat");
  auto made = make(sa, data);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "в этой папке нет data/gta.dat: это не San Andreas");
  EXPECT_FALSE(fs::exists(data));
}

// Hard links cannot span file systems, so the mirror has to hold copies here: equal content under
// an inode of its own.
TEST_F(MirrorTest, CopiesWhereLinksFailAcrossFileSystems) {
  OtherFileSystem other(tmp.path());
  if (!other.path()) GTEST_SKIP() << "no second file system to mirror into (/dev/shm missing or the same)";
  fs::path copies = *other.path() / "data";
  ASSERT_TRUE(make(sa, copies));
  EXPECT_NE(inode(copies / "models/gta3.img"), inode(sa / "models/gta3.img"));
  EXPECT_EQ(slurp(copies / "models/gta3.img"), slurp(sa / "models/gta3.img"));
  // A copy that is already in place must not be written again, which its change time would reveal.
  auto before = snapshot(copies);
  ASSERT_TRUE(make(sa, copies));
  auto after = snapshot(copies);
  for (const auto& [rel, seen] : before) EXPECT_EQ(after[rel].changed.tv_nsec, seen.changed.tv_nsec) << rel;
}

TEST_F(MirrorTest, LoopsDevicesAndLinksAreReadAsFindLReadsThem) {
  tmp.write("store/linked.txd", "reached through a relative link");
  // Each of these three leads back to a folder the walk is already inside: `.` is `models` itself,
  // `..` is the game folder, and `../..` from `models/txd` is the game folder again.
  fs::create_directory_symlink(".", sa / "models/loop");
  fs::create_directory_symlink("..", sa / "models/up");
  fs::create_directory_symlink("../..", sa / "models/txd/round");
  ASSERT_EQ(mkfifo((sa / "models/fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", sa / "models/zero");
  // Three steps up from `models/txd` is the temporary folder, so this link resolves to the file in
  // `store`, outside the game folder. It is the only link here that must yield an entry.
  fs::create_symlink("../../../store/linked.txd", sa / "models/txd/linked.txd");
  fs::create_symlink("missing", sa / "models/nowhere");
  // The two links name each other, so resolving either fails and never reaches a file.
  fs::create_symlink("circle.b", sa / "models/circle.a");
  fs::create_symlink("circle.a", sa / "models/circle.b");
  // The entire listing is compared, so an entry left behind by the loops, the FIFO, the device or
  // the broken links fails the test, and so does an empty folder that went missing.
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
  // A copy reads its source where a hard link does not, so the endless and the blocking entries
  // are tried both ways when a second file system exists.
  std::vector<fs::path> targets{tmp / "home/data"};             // hard links
  if (other.path()) targets.push_back(*other.path() / "data");  // copies
  // Within the loop `data` is the current target and hides the fixture's member of that name.
  for (const auto& data : targets) {
    // A walk that followed the FIFO would hang, one into /dev/zero would write until the disk is
    // full: the child stops either.
    std::string made = in_child(
        [&] {
          // Caps each file the child writes at 1 MiB, far above the few bytes of the real ones.
          // Setting it inside the child keeps the limit off the later tests.
          rlimit small{1 << 20, 1 << 20};
          setrlimit(RLIMIT_FSIZE, &small);
          auto r = make(sa, data);
          return r ? std::string("made") : r.error().text();
        },
        20);
    ASSERT_EQ(made, "made") << data;
    EXPECT_EQ(entries(data), real) << data;
    // `slurp` would read through a symlink just as well, so the content alone does not show that a
    // real file stands here.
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

// Both links point from the source into the folder being filled, so whatever a walk wrote there
// would turn up again as source.
TEST_F(MirrorTest, ALinkIntoTheMirrorItselfIsNotFollowedRound) {
  fs::path data = tmp / "home/data";
  ASSERT_TRUE(make(sa, data));
  // Each pass of such a walk would find one more level to copy, until the path is too long.
  fs::create_directory_symlink(data / "models", sa / "models/mirror");
  fs::create_directory_symlink(data / "models/txd", sa / "models/txd/itself");
  ASSERT_TRUE(make(sa, data));
  // Run once more because anything the run before had put below `mirror` or `itself` would be
  // source for this one and appear a level deeper.
  ASSERT_TRUE(make(sa, data));
  EXPECT_FALSE(fs::exists(data / "models/mirror/mirror"));
  EXPECT_FALSE(fs::exists(data / "models/txd/itself/itself"));
  EXPECT_TRUE(fs::exists(data / "models/txd/gen.txd"));
}

namespace {

// What stands at `root` (keyed "") and below it, links not followed: a folder, a link, or a
// file's content, as "linked: <content>" when the file has another name too (the hard link that
// the walk made). Nothing when nothing stands at `root`.
std::map<std::string, std::string> yielded(const fs::path& root) {
  auto what = [](const fs::path& p) -> std::string {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return "nothing";
    if (S_ISDIR(st.st_mode)) return "folder";
    if (S_ISLNK(st.st_mode)) return "link";
    if (!S_ISREG(st.st_mode)) return "other";
    // The link count tells the two outcomes apart: a file linked from the source has 2 names and
    // reads "linked: img", while a file that was left alone has 1 and reads as its bare content.
    return (st.st_nlink > 1 ? "linked: " : "") + slurp(p);
  };
  std::map<std::string, std::string> out;
  // `symlink_status` looks at the root itself, so a dangling link there would still count as
  // something standing.
  if (!fs::exists(fs::symlink_status(root))) return out;
  out[""] = what(root);
  // A file walked alone ends here with its single "" entry, since the iterator below needs a
  // folder.
  if (!fs::is_directory(fs::symlink_status(root))) return out;
  for (auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = what(e.path());
  return out;
}

// `spit`, with the folders on the way made first.
void put(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  spit(path, content);
}

}  // namespace

// The walk over one folder (or file) of the San Andreas folder, `relative` naming where it is
// there: what it leaves at the target. Each case starts with `source`, `target` and `store` (a
// place outside both) empty but for what it makes.
TEST(Walk, YieldsTheFilesAndFoldersThatFindLWouldList) {
  using Make = std::function<void(const fs::path& source, const fs::path& target, const fs::path& store)>;
  using Tree = std::map<std::string, std::string>;
  // A name of the kind the walk gives its own unfinished files. One case plants it in the source,
  // where it must be passed over.
  const std::string temporary = temporary_name("gta3.img");
  // In each case `make` builds the starting trees and `yields` is the complete content expected at
  // the target, including what was there before and must stay. An empty `error` means that the
  // walk has to succeed.
  struct {
    const char* name;
    std::string relative;
    Make make;
    Tree yields;
    std::string error = "";  // "<path below the case's folder>: <the system's words>"
  } cases[] = {
      {"files in nested folders",
       "models",
       [](auto& source, auto&, auto&) {
         put(source / "gta3.img", "img");
         fs::create_directories(source / "txd/deep");
         put(source / "txd/gen.txd", "txd");
         put(source / "txd/deep/a.txd", "a");
       },
       {{"", "folder"},
        {"gta3.img", "linked: img"},
        {"txd", "folder"},
        {"txd/deep", "folder"},
        {"txd/deep/a.txd", "linked: a"},
        {"txd/gen.txd", "linked: txd"}}},
      {"empty folders, the walked one too",
       "models",
       [](auto& source, auto&, auto&) { fs::create_directories(source / "empty/emptier"); },
       {{"", "folder"}, {"empty", "folder"}, {"empty/emptier", "folder"}}},
      {"a file walked alone",
       "data/gta.dat",
       [](auto& source, auto&, auto&) { put(source, "dat"); },
       {{"", "linked: dat"}}},
      {"a link to a file: the file it names",
       "models",
       [](auto& source, auto&, auto& store) {
         put(store / "outside.txd", "outside");
         fs::create_directories(source);
         // The result is a hard link to the file in `store`, which then has 2 names, hence
         // "linked: outside".
         fs::create_symlink(store / "outside.txd", source / "linked.txd");
       },
       {{"", "folder"}, {"linked.txd", "linked: outside"}}},
      {"a link to a folder: a folder of its own",
       "models",
       [](auto& source, auto&, auto& store) {
         put(store / "radar.txd", "radar");
         fs::create_directories(source);
         // The target gets a real folder named `linked`, and the file inside it is linked from
         // `store`.
         fs::create_directory_symlink(store, source / "linked");
       },
       {{"", "folder"}, {"linked", "folder"}, {"linked/radar.txd", "linked: radar"}}},
      {"links that lead nowhere, round, or back up the way",
       "models",
       [](auto& source, auto&, auto&) {
         fs::create_directories(source / "sub");
         put(source / "sub/x", "x");
         fs::create_symlink("missing", source / "nowhere");
         fs::create_symlink("circle.b", source / "circle.a");
         fs::create_symlink("circle.a", source / "circle.b");
         // Both this link and `sub/up` resolve to `source`, which the walk is already inside, so
         // neither leaves even an empty folder.
         fs::create_directory_symlink(".", source / "itself");
         fs::create_directory_symlink("..", source / "sub/up");
       },
       {{"", "folder"}, {"sub", "folder"}, {"sub/x", "linked: x"}}},
      {"a link into the target",
       "models",
       [](auto& source, auto& target, auto&) {
         fs::create_directories(source);
         fs::create_directories(target);
         // The link names the very folder being filled and yields nothing, not even an empty
         // `mirror`.
         fs::create_directory_symlink(target, source / "mirror");
       },
       {{"", "folder"}}},
      {"a FIFO, a device and a temporary's name",
       "models",
       [&](auto& source, auto&, auto&) {
         fs::create_directories(source);
         // A failed ASSERT returns from this lambda alone, so the failure is recorded and the walk
         // still runs.
         ASSERT_EQ(mkfifo((source / "fifo").c_str(), 0600), 0);
         fs::create_symlink("/dev/null", source / "null");
         put(source / temporary, "left by a killed run");
       },
       {{"", "folder"}}},
      {"paths never mirrored, in any case, and all below them",
       "models",
       [](auto& source, auto&, auto&) {
         // With `relative` as "models" this is `models/CutScene.IMG`, which is left out whatever
         // its case. The next case shows the same name being mirrored under "data", so the whole
         // relative path decides, not the name.
         put(source / "CutScene.IMG", "cutscene");
         put(source / "gta3.img", "img");
       },
       {{"", "folder"}, {"gta3.img", "linked: img"}}},
      {"the same name where it is mirrored",
       "data",
       [](auto& source, auto&, auto&) { put(source / "cutscene.img", "cutscene"); },
       {{"", "folder"}, {"cutscene.img", "linked: cutscene"}}},
      {"a folder never mirrored",
       "audio",
       [](auto& source, auto&, auto&) {
         // Leaving out the folder leaves out `radio` below it too, and no empty `Streams` is made.
         put(source / "Streams/radio", "radio");
         put(source / "SFX/feet", "feet");
       },
       {{"", "folder"}, {"SFX", "folder"}, {"SFX/feet", "linked: feet"}}},
      {"the walked folder never mirrored",
       "audio/streams",
       [](auto& source, auto&, auto&) { put(source / "radio", "radio"); },
       {}},
      {"a name that is no UTF-8",
       "models",
       [](auto& source, auto&, auto&) { put(source / "bad\xFFname.dff", "x"); },
       {{"", "folder"}, {"bad\uFFFDname.dff", "linked: x"}}},
      {"targets: another size linked again, the same size and strangers left",
       "models",
       [](auto& source, auto& target, auto&) {
         put(source / "a", "a");
         put(source / "b", "b");
         // 10 bytes against the source's 1, so this target is linked again. "B" and "b" are both 1
         // byte long, so that target keeps its content and stays unlinked.
         put(target / "a", "an older a");
         put(target / "b", "B");
         put(target / "stranger", "no source");
       },
       {{"", "folder"}, {"a", "linked: a"}, {"b", "B"}, {"stranger", "no source"}}},
      {"a file where a target folder belongs",
       "models",
       [](auto& source, auto& target, auto&) {
         put(source / "txd/gen.txd", "txd");
         // The walk must report this file and leave it as it is; `yields` is compared after a
         // failed walk too.
         put(target / "txd", "a file");
       },
       {{"", "folder"}, {"txd", "a file"}},
       "target/txd: " + std::generic_category().message(ENOTDIR)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path source = tmp / "source", target = tmp / "target";
    // Only `store` is made here. `source` is left to the case, because one of them needs it to be
    // a file, and `target` because the walk has to create it.
    fs::create_directories(tmp / "store");
    c.make(source, target, tmp / "store");
    auto walked = data::walk(source, c.relative, target);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on a success.
      EXPECT_TRUE(walked) << c.name << ": " << walked.error().text();
    } else {
      ASSERT_FALSE(walked) << c.name;
      // Joining the text as if it were a path just puts the case's folder and a slash before
      // "target/txd: ...", which gives the full message.
      EXPECT_EQ(walked.error().text(), (tmp / c.error).string()) << c.name;
    }
    EXPECT_EQ(yielded(target), c.yields) << c.name;
    // No fresh name is left where the walk wrote; the source's own temporary is not the walk's.
    std::vector<std::string> left;
    for (auto& name : temporaries(tmp.path()))
      if (!name.starts_with("source/")) left.push_back(name);
    EXPECT_EQ(left, std::vector<std::string>{}) << c.name;
  }
}
