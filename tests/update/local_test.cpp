/*
 * Runs hashing, staleness and permission code against real files, with a temporary folder for each
 * test. The staleness tests fill a manifest and a folder side by side, then compare the names that
 * stale returns with those that should differ. The last test reads the mode bits back from disk.
 */
#include "local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "manifest.h"
#include "support.h"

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

TEST(Stale, ListsWhatIsMissingOrDifferentInMapOrder) {
  TempDir tmp;
  std::string right = "right content";
  Manifest m;
  auto add = [&](const std::string& name, const std::string& content, std::string digest = "") {
    // Without a digest of its own, a case gets the true one for its content.
    m.files[name] = Entry{content.size(), digest.empty() ? sha256_hex(content) : digest, 0};
  };
  add("ok", right);
  tmp.write("ok", right);
  add("missing", right);
  add("a/b", right);  // missing too; listed after a-b
  add("a-b", right);
  add("one byte", right);
  // Still 13 bytes, so the size matches and only the digest can tell the files apart.
  tmp.write("one byte", "right contenT");
  add("capitals", right, [&] {
    std::string d = sha256_hex(right);
    for (char& c : d) c = static_cast<char>(toupper(c));
    return d;
  }());
  tmp.write("capitals", right);
  add("linked", right);
  // Not in the expected list: the link is followed to a file whose size and digest match.
  fs::create_symlink(tmp / "ok", tmp / "linked");
  // A pipe has no size to match: listed without a read, which would block forever.
  add("pipe", right);
  ASSERT_EQ(mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // A folder of the right size cannot be read as a file.
  struct stat st {};
  fs::create_directory(tmp / "folder");
  stat((tmp / "folder").c_str(), &st);
  m.files["folder"] = Entry{static_cast<std::uint64_t>(st.st_size), sha256_hex(""), 0};

  auto stale = m.stale(tmp.path());
  // Names sort by byte: '-' is 0x2d and '/' is 0x2f, so a-b comes before a/b.
  EXPECT_EQ(std::vector<std::string>(stale.begin(), stale.end()),
            (std::vector<std::string>{"a-b", "a/b", "capitals", "folder", "missing", "one byte", "pipe"}));
}

TEST(Stale, UnreadableFileOfTheRightSizeIsStale) {
  TempDir tmp;
  Manifest m;
  m.files["locked"] = Entry{4, sha256_hex("data"), 0};
  fs::permissions(tmp.write("locked", "data"), fs::perms::none);
  // Permission bits do not stop root from reading, hence the ordinary user.
  auto stale = as_ordinary_user(tmp.path(), [&] {
    std::string names;
    for (auto& name : m.stale(tmp.path())) names.append(name).append(";");
    return names;
  });
  EXPECT_EQ(stale, "locked;");
}

TEST(Executable, SetsExactly0755WhateverTheUmask) {
  TempDir tmp;
  fs::path p = tmp.write("tool", "#!/bin/sh\n");
  chmod(p.c_str(), 04600);
  // Under this umask a plain creation mode of 0755 would shrink to 0700.
  mode_t old = umask(077);
  auto made = executable(p);
  // Restored before the assertion, which may leave the test early.
  umask(old);
  ASSERT_TRUE(made);
  struct stat st {};
  stat(p.c_str(), &st);
  // The mask 07777 keeps the setuid bit, so a leftover 04000 would show.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(executable(tmp / "missing"));
}
