/*
 * Tests how the host is described: get_distro reads the PLATFORM_ID line of os-release-style text
 * and falls back to "el8", get_arch matches the kernel's machine name from uname, and
 * system_temp_dir picks the first usable directory from TMPDIR, TMP and finally /tmp.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "kt/host/host.hpp"

using Lines = std::vector<std::string>;

TEST(GetDistro, FromPlatformIdLines) {
  struct Case {
    Lines lines;
    std::string distro;
  };
  // The text after the first colon, minus its last character, is taken from the first PLATFORM_ID
  // line: `platform:el9"` gives "el9", an unquoted value loses a real character, and a result that
  // ends up empty falls back to "el8".
  const Case cases[] = {
      {{"NAME=\"Rocky Linux\"", "PLATFORM_ID=\"platform:el9\"", "ID=rocky"}, "el9"},
      {{"  PLATFORM_ID=\"platform:el8\"  "}, "el8"},
      {{"PLATFORM_ID=platform:el9"}, "el"},  // the last character always goes
      {{"PLATFORM_ID=\"platform:el10\"", "PLATFORM_ID=\"platform:el9\""}, "el10"},
      {{"PLATFORM_ID=\"x:y:el9\""}, "y:el9"},
      {{"NAME=Debian", "ID=debian"}, "el8"},
      {{"PLATFORM_ID=\"el9\""}, "el8"},  // no platform part
      {{"PLATFORM_ID=\"platform:\""}, "el8"},  // an empty platform part
      {{"PLATFORM_ID=platform:x"}, "el8"},
      {{}, "el8"},
  };
  for (const auto& c : cases) EXPECT_EQ(kt::get_distro(c.lines), c.distro) << testing::PrintToString(c.lines);
}

// The expected value is computed from the real file by the same rule, so the test passes on any
// host, including one without the file.
TEST(GetDistro, ReadsTheHostFile) {
  std::string expected = "el8";
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("PLATFORM_ID") && line.find(':') != std::string::npos) {
      expected = line.substr(line.find(':') + 1);
      expected.pop_back();
      break;
    }
  }
  EXPECT_EQ(kt::get_distro(), expected);
}

TEST(GetArch, IsTheKernelMachineName) {
  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(kt::get_arch(), names.machine);
  EXPECT_FALSE(kt::get_arch().empty());
}

TEST(SystemTempDir, FirstUsableCandidate) {
  namespace fs = std::filesystem;
  // A directory named by process id keeps concurrent runs from sharing it.
  const fs::path dir = fs::path("/tmp") / ("kt-tempdir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  ::unsetenv("TEMP");
  ::unsetenv("TMP");
  struct Case {
    const char* tmpdir;  // nullptr: unset
    fs::path expected;
  };
  const Case cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/no/such/dir", "/tmp"},
      {(dir / "file").c_str(), "/tmp"},  // not a directory
      {dir.c_str(), dir},
  };
  for (const auto& c : cases) {
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir, 1); else ::unsetenv("TMPDIR");
    EXPECT_EQ(kt::system_temp_dir(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
  ::setenv("TMPDIR", "/no/such/dir", 1);
  ::setenv("TMP", dir.c_str(), 1);
  EXPECT_EQ(kt::system_temp_dir(), dir);
  ::unsetenv("TMPDIR");
  ::unsetenv("TMP");
  fs::remove_all(dir);
}
