#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "support.h"
#include "update/digest.h"
#include "update/manifest.h"
#include "update/verified.h"

using update::clock_ns;
using update::Digest;
using update::digest_text;
using update::Entry;
using update::kCoarsestTickNs;
using update::Manifest;
using update::parse_digest;
using update::sha256_of;
using update::Stamp;
using update::stamp_of;
using update::VerifiedFiles;

TEST(Stale, ListsWhatIsMissingOrDifferentInMapOrder) {
  TempDir tmp;
  std::string right = "right content";
  Manifest m;
  auto add = [&](const std::string& name, const std::string& content, std::string digest = "") {
    m.files[name] = Entry{content.size(), digest.empty() ? sha256_hex(content) : digest, 0};
  };
  add("ok", right);
  tmp.write("ok", right);
  add("missing", right);
  add("a/b", right);  // missing too; listed after a-b
  add("a-b", right);
  add("one byte", right);
  tmp.write("one byte", "right contenT");
  add("capitals", right, [&] {
    std::string d = sha256_hex(right);
    for (char& c : d) c = static_cast<char>(toupper(c));
    return d;
  }());
  tmp.write("capitals", right);
  add("linked", right);
  fs::create_symlink(tmp / "ok", tmp / "linked");
  // A pipe has no size to match: listed without a read, which would block forever.
  add("pipe", right);
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // Nor one listed empty, whose size a pipe has.
  add("empty pipe", "");
  ASSERT_EQ(mkfifo((tmp / "empty pipe").c_str(), 0600), 0);
  // A folder of the right size cannot be read as a file.
  struct stat st {};
  fs::create_directory(tmp / "folder");
  stat((tmp / "folder").c_str(), &st);
  m.files["folder"] = Entry{static_cast<std::uint64_t>(st.st_size), sha256_hex(""), 0};

  auto stale = m.stale(tmp.path());
  EXPECT_EQ(std::vector<std::string>(stale.begin(), stale.end()),
            (std::vector<std::string>{"a-b", "a/b", "capitals", "empty pipe", "folder", "missing", "one byte",
                                      "pipe"}));
}

TEST(Stale, UnreadableFileOfTheRightSizeIsStale) {
  TempDir tmp;
  Manifest m;
  m.files["locked"] = Entry{4, sha256_hex("data"), 0};
  fs::permissions(tmp.write("locked", "data"), fs::perms::none);
  auto stale = as_ordinary_user(tmp.path(), [&] {
    std::string names;
    for (auto& name : m.stale(tmp.path())) names.append(name).append(";");
    return names;
  });
  EXPECT_EQ(stale, "locked;");
}

namespace {

struct stat status_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + p.string());
  return st;
}

// Gives `p` the modification time of `from`, as `touch -r` does.
void touch_r(const fs::path& p, const struct stat& from) {
  std::int64_t ns = stamp_of(from).mtime_ns;
  struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  if (utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat failed");
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto name : names) out.append(name).append(";");
  return out;
}

// A little more than the coarsest tick, as the wait before a start that trusts its record.
constexpr std::int64_t kTickAndMore = kCoarsestTickNs + 100'000'000;

// The record as it would be had each of its stamps been taken `later` ns after it was: time
// passing, for the rule that trusts only files older than their stamp by a tick, without a wait.
void age(VerifiedFiles& record, std::int64_t later) {
  auto files = record.files();
  for (const auto& [path, known] : files)
    record.note(path, known.stamp, known.stamped_ns + later, known.digest);
}

}  // namespace

// Every file has the manifest's content at the end except where a row changes it. A row whose
// record holds another digest shows whether the record was trusted: trusted, the file is listed;
// read, it is not. The moments that stale and stamp_installed take are the clock's as they run;
// the record is then aged by more than a tick, as a later start would find it, so that only the
// stamps and the moments the rows set decide.
TEST(StaleWithRecord, TrustsOnlyFilesUnchangedSinceTheyWereRecorded) {
  TempDir tmp;
  fs::path game = tmp / "game";
  const std::string right = "right content", other = "other content";  // of one size
  const Digest other_digest = *parse_digest(sha256_hex(other));
  constexpr std::int64_t kSecond = 1'000'000'000;
  enum class Recorded {
    ByStale,           // by stale, then aged by more than a tick
    Installed,         // noted as installed at once, stamped at the end of the "job", then aged
    InstalledChanged,  // the same, and written by someone else in between
    OtherDigest,       // with another digest, stamped now, then aged
    OtherDigestAt,     // with another digest, stamped `after` ns after the later of its times
    No,
  };
  struct {
    const char* name;
    Recorded recorded;
    std::int64_t after = 0;
    bool unreadable = false;  // made so before it is recorded: a change of permissions moves the ctime
    bool old_mtime = false;   // an hour back, set with utimensat before it is recorded
    std::function<void(const fs::path&)> change = nullptr;  // after the recording
    bool stale = false;
  } cases[] = {
      // Read, it would be stale: only its record says it is right.
      {"unchanged, unreadable", Recorded::Installed, 0, true},
      {"unchanged", Recorded::ByStale},
      {"same size, touch -r", Recorded::ByStale, 0, false, false,
       [&](const fs::path& p) {
         struct stat before = status_of(p);
         spit(p, other);
         touch_r(p, before);
         struct stat after = status_of(p);
         ASSERT_EQ(stamp_of(after).mtime_ns, stamp_of(before).mtime_ns);
         ASSERT_EQ(after.st_ino, before.st_ino);
       },
       true},
      {"replaced by rename", Recorded::ByStale, 0, false, false,
       [&](const fs::path& p) {
         struct stat before = status_of(p);
         fs::path beside = p.native() + ".new";
         spit(beside, other);
         touch_r(beside, before);
         fs::rename(beside, p);
         ASSERT_NE(status_of(p).st_ino, before.st_ino);
       },
       true},
      {"installed, then written before the end", Recorded::InstalledChanged, 0, false, false, nullptr, true},
      // The record is believed without a read, so a record that lies is what stale reports.
      {"recorded with another digest", Recorded::OtherDigest, 0, false, false, nullptr, true},
      // A write right after the stamp, in the same tick, leaves the times as the stamp has them:
      // the file holds other content than the record says.
      {"written within the tick after the stamp", Recorded::OtherDigestAt, 1},
      {"the same with an old modification time", Recorded::OtherDigestAt, kSecond, false, true},
      {"stamped a tick after its times", Recorded::OtherDigestAt, kCoarsestTickNs},
      {"stamped more than a tick after its times", Recorded::OtherDigestAt, kCoarsestTickNs + 1, false, false,
       nullptr, true},
      {"not recorded", Recorded::No},
      {"missing after recording", Recorded::ByStale, 0, false, false,
       [](const fs::path& p) { fs::remove(p); }, true},
  };
  Manifest m;
  for (const auto& c : cases) m.files[c.name] = Entry{right.size(), sha256_hex(right), 0};

  VerifiedFiles verified;
  Manifest by_stale;
  // A file's times come from the clock the moments are read from, give or take the file system's
  // coarser clock: moving a moment forward stands for the time that passes.
  const std::int64_t before_writes = clock_ns();
  for (const auto& c : cases) {
    fs::path p = tmp.write(game / c.name, right);
    if (c.unreadable) fs::permissions(p, fs::perms::none);
    if (c.old_mtime) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
    if (c.recorded == Recorded::ByStale) by_stale.files[c.name] = m.files[c.name];
    if (c.recorded == Recorded::Installed || c.recorded == Recorded::InstalledChanged)
      verified.note_installed(game, c.name, sha256_hex(right));
  }
  for (const auto& c : cases) {
    if (c.recorded != Recorded::InstalledChanged) continue;
    struct stat before = status_of(game / c.name);
    spit(game / c.name, other);
    touch_r(game / c.name, before);
  }
  const std::int64_t after_writes = clock_ns();
  for (const auto& c : cases) {
    if (c.old_mtime) continue;
    Stamp stamp = stamp_of(status_of(game / c.name));
    EXPECT_GE(stamp.mtime_ns, before_writes - kSecond / 10) << c.name;
    EXPECT_LE(stamp.ctime_ns, after_writes) << c.name;
  }
  // First, as stale forgets what its manifest does not list.
  const std::int64_t before_stale = clock_ns();
  ASSERT_TRUE(by_stale.stale(game, verified).empty());
  const std::int64_t before_installed = clock_ns();
  verified.stamp_installed();
  const std::int64_t after_installed = clock_ns();
  // Each moment is read as its stamp is taken: stale's before it looks at the file, and that of
  // the files installed at the end, when all installing is done.
  for (const auto& c : cases) {
    auto found = verified.files().find(c.name);
    if (c.recorded == Recorded::ByStale) {
      ASSERT_NE(found, verified.files().end()) << c.name;
      EXPECT_GE(found->second.stamped_ns, before_stale) << c.name;
      EXPECT_LE(found->second.stamped_ns, before_installed) << c.name;
    } else if (c.recorded == Recorded::Installed) {
      ASSERT_NE(found, verified.files().end()) << c.name;
      EXPECT_GE(found->second.stamped_ns, before_installed) << c.name;
      EXPECT_LE(found->second.stamped_ns, after_installed) << c.name;
    }
  }
  for (const auto& c : cases)
    if (c.recorded == Recorded::OtherDigest)
      verified.note(c.name, stamp_of(status_of(game / c.name)), clock_ns(), other_digest);
  age(verified, kTickAndMore);
  for (const auto& c : cases) {
    Stamp stamp = stamp_of(status_of(game / c.name));
    if (c.recorded == Recorded::OtherDigestAt)
      verified.note(c.name, stamp, std::max(stamp.mtime_ns, stamp.ctime_ns) + c.after, other_digest);
  }
  for (const auto& c : cases)
    if (c.change) c.change(game / c.name);
  ASSERT_TRUE(verified.write(tmp / "verified-files"));
  verified = VerifiedFiles::read(tmp / "verified-files");
  ASSERT_EQ(verified.files().size(), std::size(cases) - 2);  // not recorded, and written before the end

  std::string expected;
  for (const auto& [name, entry] : m.files)
    for (const auto& c : cases)
      if (c.name == name && c.stale) expected += name + ";";
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  EXPECT_EQ(as_ordinary_user([&] { return joined(m.stale(game, verified)); }), expected);

  // The same answer where everything can be read, and a record that now holds what was read, or
  // what it was trusted for.
  EXPECT_EQ(joined(m.stale(game, verified)), expected);
  for (const auto& c : cases) {
    const auto& files = verified.files();
    auto found = files.find(c.name);
    if (std::string_view(c.name) == "missing after recording") {
      EXPECT_EQ(found, files.end());
      continue;
    }
    ASSERT_NE(found, files.end()) << c.name;
    EXPECT_EQ(found->second.stamp, stamp_of(status_of(game / c.name))) << c.name;
    EXPECT_EQ(digest_text(found->second.digest), c.stale ? sha256_hex(other) : sha256_hex(right)) << c.name;
  }
}

// Files of every state, many more than threads, looked at and hashed on the pool: the list and
// the digests are those that one thread finds reading the files one by one in map order.
TEST(StaleOnThreads, GivesWhatOneThreadGives) {
  TempDir tmp;
  Manifest m;
  std::string big((1 << 20) + 5, 'b');
  for (int i = 0; i < 300; ++i) {
    std::string name = "dir" + std::to_string(i % 7) + "/file" + std::to_string(i);
    std::string content =
        i % 25 == 2 || i % 25 == 3 ? big + std::to_string(i) : std::string(i * 13 % 3000, 'a' + i % 26);
    m.files[name] = Entry{content.size(), sha256_hex(content), 0};
    switch (i % 5) {
      case 0:
        break;  // missing
      case 1:
        content += "+";  // another size
        break;
      case 2:
        if (!content.empty()) content.back() ^= 1;  // one byte changed
        break;
    }
    if (i % 5 != 0) tmp.write(name, content);
  }

  std::vector<std::string_view> one_by_one;
  for (const auto& [name, entry] : m.files) {
    struct stat st {};
    auto digest = stat((tmp / name).c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == entry.size
                      ? sha256_of(tmp / name)
                      : Result<std::string>(std::unexpected(Error("not read")));
    if (!digest || *digest != entry.sha256) one_by_one.push_back(name);
  }
  ASSERT_GT(one_by_one.size(), 100u);

  VerifiedFiles verified;
  EXPECT_EQ(m.stale(tmp.path(), verified), one_by_one);
  size_t hashed = 0;
  for (const auto& [name, known] : verified.files()) {
    EXPECT_EQ(digest_text(known.digest), sha256_of(tmp / name).value()) << name;
    ++hashed;
  }
  EXPECT_EQ(hashed, 180u);  // every file there of the right size

  // Again with the record, as a start more than a tick later finds it: each thread looks into
  // it, and the answer is the same without a read.
  age(verified, kTickAndMore);
  ASSERT_TRUE(verified.write(tmp / "verified-files"));
  verified = VerifiedFiles::read(tmp / "verified-files");
  EXPECT_EQ(m.stale(tmp.path(), verified), one_by_one);
  EXPECT_FALSE(verified.changed());
}
