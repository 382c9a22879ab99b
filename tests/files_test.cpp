/*
 * Checks that executable() leaves a file at exactly 0755, clearing setuid and ignoring a tight
 * umask, and fails on a missing file.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support.h"

TEST(Executable, SetsExactly0755WhateverTheUmask) {
  TempDir tmp;
  fs::path p = tmp.write("tool", "#!/bin/sh\n");
  chmod(p.c_str(), 04600);
  mode_t old = umask(077);
  auto made = executable(p);
  umask(old);
  ASSERT_TRUE(made);
  struct stat st {};
  stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(executable(tmp / "missing"));
}
