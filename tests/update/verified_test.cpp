#include "update/verified.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "support.h"
#include "update/manifest.h"

using update::Digest;
using update::Entry;
using update::kCoarsestTickNs;
using update::kMaxVerifiedBytes;
using update::Manifest;
using update::parse_digest;
using update::Stamp;
using update::stamp_of;
using update::VerifiedFiles;

void PrintTo(const Stamp& s, std::ostream* o) {
  *o << "{dev " << s.device << ", ino " << s.inode << ", size " << s.size << ", mtime " << s.mtime_ns
     << ", ctime " << s.ctime_ns << "}";
}

namespace {

Stamp stamp_at(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + p.string());
  return stamp_of(st);
}

// The bytes with their last 32, the checksum, made again for what comes before: a record that
// is whole and undamaged, and wrong only in what the change did.
std::string resummed(std::string bytes) {
  bytes.resize(bytes.size() - 32);
  Digest sum = *parse_digest(sha256_hex(bytes));
  return bytes.append(reinterpret_cast<const char*>(sum.data()), sum.size());
}

VerifiedFiles again_of(const VerifiedFiles& record) { return *VerifiedFiles::decode(record.encode()); }

constexpr size_t kHeader = 40;  // magic, version, flags, serial, count
// A path of five bytes: its length, the path, the stamp's five values, its moment, the digest.
constexpr size_t kPerFile = 4 + 5 + 48 + 32;

}  // namespace

TEST(VerifiedFiles, WrittenAndReadBackWhole) {
  TempDir tmp;
  VerifiedFiles record;
  EXPECT_FALSE(record.changed());
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7);
  record.note("models/gta3.img", Stamp{1, 2, 3, -4, 5}, 6, d);
  record.note("текстуры/ä", Stamp{~0ull, 1ull << 40, 0, 1, 1}, INT64_MAX, Digest{});
  record.note(std::string(5000, 'p'), Stamp{}, 0, d);
  record.note("gone", Stamp{}, 0, d);
  record.forget("gone");
  EXPECT_TRUE(record.changed());

  fs::path file = tmp / "verified-files";
  for (std::optional<std::uint64_t> serial : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
                                              std::optional<std::uint64_t>(UINT64_MAX)}) {
    if (serial) record.keep_serial(*serial);
    ASSERT_TRUE(record.write(file));
    EXPECT_FALSE(record.changed());
    auto again = VerifiedFiles::read(file);
    EXPECT_EQ(again.files(), record.files());
    EXPECT_EQ(again.serial(), serial);
    EXPECT_FALSE(again.changed());
  }

  // A record of many files is written in pieces: read back whole, its checksum over all of them.
  VerifiedFiles many = again_of(record);
  for (int i = 0; i < 40'000; ++i)
    many.note("assets/" + std::to_string(i) + ".dat", Stamp{1, 2, 3, 4, 5}, 6, d);
  ASSERT_TRUE(many.write(file));
  ASSERT_GT(fs::file_size(file), size_t{3} << 20);
  EXPECT_EQ(slurp(file), many.encode());
  EXPECT_EQ(VerifiedFiles::read(file).files(), many.files());

  // Forgetting what is not there, or keeping the serial kept, leaves nothing to write; a file
  // recorded again, even with the same values, is written again, so that its later moment is kept.
  auto again = VerifiedFiles::read(file);
  again.forget("not there");
  again.keep_serial(UINT64_MAX);
  EXPECT_FALSE(again.changed());
  again.keep_serial(7);
  EXPECT_TRUE(again.changed());
  ASSERT_TRUE(again.write(file));
  again.note("models/gta3.img", Stamp{1, 2, 3, -4, 5}, 6, d);
  EXPECT_TRUE(again.changed());
}

// A record whose every file is right but whose digests are all wrong: used, it makes stale list
// every file; ignored, stale hashes them all and lists none.
class BrokenRecordTest : public ::testing::Test {
 protected:
  BrokenRecordTest() {
    for (int i = 0; i < 3; ++i) {
      std::string name = "file" + std::to_string(i), content = "content " + std::to_string(i);
      tmp.write(game / name, content);
      manifest.files[name] = Entry{content.size(), sha256_hex(content), 0};
    }
    // Stamped, as the record says, more than a tick after the files' times: trusted at once.
    for (const auto& [name, entry] : manifest.files) {
      Stamp stamp = stamp_at(game / name);
      lying.note(name, stamp, std::max(stamp.mtime_ns, stamp.ctime_ns) + kCoarsestTickNs + 1,
                 *parse_digest(sha256_hex("something else")));
    }
    lying.keep_serial(3);
    if (!lying.write(file)) throw std::runtime_error("cannot write the record");
    bytes = slurp(file);
  }

  // What stale lists with the record now in `file`.
  std::string stale_with_file() {
    auto record = VerifiedFiles::read(file);
    std::string out;
    for (auto name : manifest.stale(game, record)) out.append(name).append(";");
    return out;
  }

  TempDir tmp;
  fs::path game = tmp / "game";
  fs::path file = tmp / "verified-files";
  Manifest manifest;
  VerifiedFiles lying;
  std::string bytes;
};

TEST_F(BrokenRecordTest, IsIgnoredAndEveryFileHashed) {
  ASSERT_EQ(stale_with_file(), "file0;file1;file2;");  // the record as written is used
  ASSERT_EQ(VerifiedFiles::read(file).serial(), 3u);

  auto flipped = [&](size_t at) {
    std::string b = bytes;
    b[at] ^= 1;
    return b;
  };
  std::string other_version = bytes;
  other_version[16] = 1;
  std::string disordered = bytes;  // "file0" and "file1" swap names
  std::swap(disordered[kHeader + 4 + 4], disordered[kHeader + kPerFile + 4 + 4]);
  std::string overcounted = bytes;
  overcounted[kHeader - 8] = 4;
  std::string undercounted = bytes;
  undercounted[kHeader - 8] = 2;
  std::string other_flags = bytes;
  other_flags[20] = 3;
  std::string serial_without_flag = bytes;
  serial_without_flag[20] = 0;
  std::string negative_moment = bytes;
  negative_moment[kHeader + 4 + 5 + 40 + 7] = '\x80';
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"another magic", flipped(0)},
      {"a header byte flipped", flipped(20)},
      {"a digest byte flipped", flipped(kHeader + 4 + 5 + 48 + 3)},
      {"a path byte flipped", flipped(kHeader + 4 + 2)},
      {"the checksum flipped", flipped(bytes.size() - 1)},
      {"one byte more", bytes + "x"},
      {"another version", resummed(other_version)},
      {"paths out of order", resummed(disordered)},
      {"more files counted than written", resummed(overcounted)},
      {"fewer files counted than written", resummed(undercounted)},
      {"other flags", resummed(other_flags)},
      {"a serial without its flag", resummed(serial_without_flag)},
      {"a stamp taken before the epoch", resummed(negative_moment)},
  };
  for (const auto& c : cases) {
    spit(file, c.bytes);
    EXPECT_EQ(stale_with_file(), "") << c.name;
    EXPECT_FALSE(VerifiedFiles::read(file).serial()) << c.name;
  }
  // Cut short anywhere.
  for (size_t length = 0; length < bytes.size(); ++length)
    EXPECT_FALSE(VerifiedFiles::decode(std::string_view(bytes).substr(0, length))) << length;
  // A file longer than any record could be is refused unread.
  fs::resize_file(file, kMaxVerifiedBytes + 1);
  EXPECT_EQ(stale_with_file(), "");
  // Nor a pipe, which would block a reader, nor a folder.
  fs::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(stale_with_file(), "");
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(stale_with_file(), "");
  fs::remove(file);
  EXPECT_EQ(stale_with_file(), "");  // missing
}

// A run killed while writing the record (here by the file size limit, part-way through) leaves
// the record file as it was: the earlier record when there is one, else none at all.
TEST_F(BrokenRecordTest, AWriterKilledPartWayLeavesTheEarlierRecord) {
  VerifiedFiles big = lying;
  for (int i = 0; i < 1000; ++i) big.note("padding/" + std::to_string(i), Stamp{}, 0, Digest{});
  for (bool earlier : {true, false}) {
    if (!earlier) fs::remove(file);
    pid_t pid = fork();
    if (pid == 0) {
      struct rlimit limit {
        4096, 4096
      };
      setrlimit(RLIMIT_FSIZE, &limit);
      (void)big.write(file);
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    if (earlier) {
      EXPECT_EQ(slurp(file), bytes);
      EXPECT_EQ(stale_with_file(), "file0;file1;file2;");
    } else {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(stale_with_file(), "");
    }
  }
}
