#include "temporary.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "files.h"
#include "support.h"

namespace {

// What stands at a name in a swept folder.
enum class Kind { File, LinkToFile, LinkToFolder, Folder, Fifo };

void make(const fs::path& path, Kind kind, const fs::path& outside) {
  switch (kind) {
    case Kind::File:
      spit(path, "left");
      break;
    case Kind::LinkToFile:
      fs::create_symlink(outside / "victim", path);
      break;
    case Kind::LinkToFolder:
      fs::create_directory_symlink(outside, path);
      break;
    case Kind::Folder:
      fs::create_directories(path / "inside");
      break;
    case Kind::Fifo:
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
      break;
  }
}

bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

const struct {
  const char* name;
  Kind kind;
  bool removed;
} kCases[] = {
    {".gta3.img.abcdefgh:part", Kind::File, true},
    {".gta3.img.0a1b2c3d:part", Kind::LinkToFile, true},  // the link goes, never what it names
    {".models.abcdefgh:part", Kind::LinkToFolder, true},
    {".a:b.abcdefgh:part", Kind::File, true},  // a San Andreas name may hold a colon
    {".folder.abcdefgh:part", Kind::Folder, false},
    {".fifo.abcdefgh:part", Kind::Fifo, false},
    // A user's files that merely look like one.
    {".gta3.img.abcdefgh", Kind::File, false},
    {"gta3.img.part", Kind::File, false},
    {"x:part", Kind::File, false},
    {".x.ABCDEFGH:part", Kind::File, false},
    {".x.abcdefg:part", Kind::File, false},
    {".x.abcdefghi:part", Kind::File, false},
    {".x.abcdefgh:part.txt", Kind::File, false},
    {"..abcdefgh:part", Kind::File, false},
    {".x.abcd-fgh:part", Kind::File, false},
    {"gta3.img", Kind::File, false},
};

class SweepTest : public ::testing::Test {
 protected:
  SweepTest() {
    spit(outside / "victim", "not yours");
    spit(outside / ".inside.abcdefgh:part", "behind a link to a folder");
  }

  // Every case in `dir`, and the same again in `dir`/models/txd.
  void fill(const fs::path& dir) {
    for (const fs::path& at : {dir, dir / "models/txd"}) {
      fs::create_directories(at);
      for (const auto& c : kCases) make(at / c.name, c.kind, outside.path());
    }
  }

  TempDir tmp, outside;
};

}  // namespace

TEST_F(SweepTest, RemovesExactlyTheTemporaryFilesAndLinks) {
  fs::path top = tmp / "top", deep = tmp / "deep";
  fill(top);
  fill(deep);
  sweep_temporaries(top);
  sweep_temporaries(deep, SweepDepth::Recursive);
  for (const auto& c : kCases) {
    EXPECT_EQ(present(top / c.name), !c.removed) << c.name;
    EXPECT_TRUE(present(top / "models/txd" / c.name)) << "not swept below the top: " << c.name;
    EXPECT_EQ(present(deep / c.name), !c.removed) << c.name;
    EXPECT_EQ(present(deep / "models/txd" / c.name), !c.removed) << c.name;
  }
  // Nothing that a link named was touched, and no link was walked through.
  EXPECT_EQ(slurp(outside / "victim"), "not yours");
  EXPECT_TRUE(fs::exists(outside / ".inside.abcdefgh:part"));
  EXPECT_TRUE(fs::exists(deep / ".folder.abcdefgh:part/inside"));
}

TEST_F(SweepTest, AFolderReachedThroughALinkIsSweptButNothingBelowALink) {
  fill(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "data");
  fs::create_directory_symlink(outside.path(), tmp / "real/linked");
  sweep_temporaries(tmp / "data", SweepDepth::Recursive);
  EXPECT_FALSE(present(tmp / "real/.gta3.img.abcdefgh:part"));
  EXPECT_FALSE(present(tmp / "real/models/txd/.gta3.img.abcdefgh:part"));
  EXPECT_TRUE(fs::exists(outside / ".inside.abcdefgh:part"));
}

// Folders swapped for links to a folder outside, and back, again and again while sweeps run:
// whatever moment a swap falls between a folder's listing and its opening, nothing behind a link
// is swept. A bounded race: a few thousand swaps.
TEST_F(SweepTest, AFolderThatBecomesALinkWhileSweptIsNotEntered) {
  constexpr int kFolders = 16;
  fs::path data = tmp / "data";
  for (int i = 0; i < kFolders; ++i) fs::create_directories(data / ("d" + std::to_string(i)) / "below");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int round = 0; !stop && round < 2000; ++round) {
      fs::path folder = data / ("d" + std::to_string(round % kFolders)), aside = tmp / "aside";
      ::rename(folder.c_str(), aside.c_str());
      ::symlink(outside.path().c_str(), folder.c_str());
      std::this_thread::yield();
      ::unlink(folder.c_str());
      ::rename(aside.c_str(), folder.c_str());
    }
  });
  for (int sweep = 0; sweep < 400; ++sweep) {
    for (int i = 0; i < kFolders; ++i)
      spit(data / ("d" + std::to_string(i)) / "below" / ".x.abcdefgh:part", "");
    sweep_temporaries(data, SweepDepth::Recursive);
    ASSERT_TRUE(fs::exists(outside / ".inside.abcdefgh:part")) << "swept through a link at sweep " << sweep;
  }
  stop = true;
  swapper.join();
}

TEST_F(SweepTest, OnlyTheTemporariesOfTheNamesAsked) {
  for (const char* name : {".VelmorDrovask.abcdefgh:part", ".VelmorDrovask.old.abcdefgh:part",
                           ".Other.abcdefgh:part", ".VelmorDrovask2.abcdefgh:part"})
    spit(tmp / name, "");
  sweep_temporaries(tmp.path(), SweepDepth::TopLevel, {"VelmorDrovask", "VelmorDrovask.old"});
  EXPECT_EQ(temporaries(tmp.path()).size(), 2u);
  EXPECT_TRUE(fs::exists(tmp / ".Other.abcdefgh:part"));
  EXPECT_TRUE(fs::exists(tmp / ".VelmorDrovask2.abcdefgh:part"));
}

TEST_F(SweepTest, ATemporaryThatALiveRunHoldsStays) {
  auto held = create_beside(tmp / "gta3.img");
  ASSERT_TRUE(held);
  sweep_temporaries(tmp.path());
  EXPECT_TRUE(fs::exists(held->path));
  // Held by another process as well: the mark is the file's, not the thread's.
  std::string seen = in_child([&] {
    sweep_temporaries(tmp.path());
    return std::string(fs::exists(held->path) ? "stays" : "gone");
  });
  EXPECT_EQ(seen, "stays");
  // Written and closed, it is still held until it is renamed into place.
  ASSERT_TRUE(held->fd.close());
  sweep_temporaries(tmp.path());
  EXPECT_TRUE(fs::exists(held->path));
  // As a run that ended leaves it.
  held->claim = Fd();
  sweep_temporaries(tmp.path());
  EXPECT_FALSE(fs::exists(held->path));
}

TEST_F(SweepTest, AFileThatASweepTookAsItWasMadeIsGivenUp) {
  // Between its creation and its mark a sweep may hold a fresh file, or have removed it.
  fs::path path = tmp / ".x.abcdefgh:part";
  Fd writer(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  Fd sweep(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(sweep.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(claim_temporary(writer.get()));
  ::unlink(path.c_str());
  sweep = Fd();
  EXPECT_FALSE(claim_temporary(writer.get()));
  // Untouched, it is this run's.
  Fd fresh(::open((tmp / ".y.abcdefgh:part").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  EXPECT_TRUE(claim_temporary(fresh.get()));
}

TEST(TemporaryName, HasTheFormAndFitsInAName) {
  struct {
    std::string name;
    std::string hint;
  } cases[] = {
      {"gta3.img", "gta3.img"},
      {"a:b", "a:b"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(255, 'a'), std::string(240, 'a')},
      // Two bytes a character: cut between characters, never inside one.
      {[] {
         std::string s = "a";
         for (int i = 0; i < 127; ++i) s += "\xC3\xA9";
         return s;
       }(),
       [] {
         std::string s = "a";
         for (int i = 0; i < 119; ++i) s += "\xC3\xA9";
         return s;
       }()},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    std::string name = temporary_name(c.name);
    EXPECT_TRUE(is_temporary(name)) << name;
    EXPECT_EQ(hint_of(name), c.hint) << c.name;
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(name, temporary_name(c.name)) << "drawn afresh";
    auto made = create_temporary(tmp.path(), c.name);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->path.parent_path(), tmp.path());
  }
}
