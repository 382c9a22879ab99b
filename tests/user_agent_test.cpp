/*
 * Checks the product token on made-up systems, where the exact text is known, then on the running
 * machine against what uname reports.
 */
#include "user_agent.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>

#include "version.h"

TEST(UserAgent, NamesTheLauncherItsSystemAndArchitecture) {
  const struct {
    SystemInfo system;
    const char* token;
  } cases[] = {
      {{"macOS", "14.2", "arm64"}, "VelmorDrovask/1.5.0 (macOS 14.2; arm64)"},
      {{"Linux", "6.1.0-18-amd64", "x86_64"}, "VelmorDrovask/1.5.0 (Linux 6.1.0-18-amd64; x86_64)"},
      // Whatever the system says, the header stays one header.
      {{"Linux", "6.1\r\nX-Other: 1", "x86_64"}, "VelmorDrovask/1.5.0 (Linux 6.1??X-Other: 1; x86_64)"},
      {{"Linux", "6.1 Ж", "x86_64"}, "VelmorDrovask/1.5.0 (Linux 6.1 ??; x86_64)"},
  };
  // Each replaced byte gives its own '?': CR and LF make two, and so does Ж, two bytes in UTF-8.
  for (const auto& c : cases) EXPECT_EQ(product_token("1.5.0", c.system), c.token) << c.token;
}

TEST(UserAgent, ThisLauncherOnThisMachine) {
  utsname names{};
  ASSERT_EQ(uname(&names), 0);
  SystemInfo system = system_info();
#ifdef __APPLE__
  EXPECT_EQ(system.name, "macOS");
  // The whole string must match: 14.2 passes, a bare 14 fails. On macOS uname's release is the
  // Darwin kernel's version, so it can't be compared here.
  EXPECT_TRUE(std::regex_match(system.version, std::regex(R"(\d+(\.\d+)+)"))) << system.version;
#else
  EXPECT_EQ(system.name, "Linux");
  EXPECT_EQ(system.version, names.release);
#endif
  EXPECT_EQ(system.architecture, names.machine);
  EXPECT_EQ(product_token(), product_token(launcher_version(), system));
}
