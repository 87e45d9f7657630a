/*
 * Tests the version helpers: get_version reads a version file under usr/libexec in a given root,
 * command_version formats it after a command name, and compare_versions orders version-release
 * strings. Each fixture test gets a fresh temporary root with the directory created and writes the
 * file content it needs.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kt/host/version.hpp"

namespace fs = std::filesystem;

namespace {

class VersionRoot : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kt-version-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "usr/libexec/kestrune");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Binary mode, so CR and LF bytes reach the file exactly as written.
  void write(const std::string& text) { std::ofstream(file(), std::ios::binary) << text; }
  fs::path file() const { return root_ / "usr/libexec/kestrune/version"; }
  fs::path root_;
};

}  // namespace

TEST_F(VersionRoot, ContentWithoutLineEndsAndSurroundingSpace) {
  struct Case {
    std::string content;
    std::string version;
  };
  // Surrounding spaces and every CR and LF are removed, even in the middle: "2.24\n.05-12" gives
  // "2.24.05-12". An empty file gives an empty string, not nullopt.
  const Case cases[] = {
      {"2.24.05-12\n", "2.24.05-12"},
      {"  2.24.05-12 \r\n\n", "2.24.05-12"},
      {"2.24\n.05-12", "2.24.05-12"},
      {"", ""},
  };
  for (const auto& c : cases) {
    write(c.content);
    EXPECT_EQ(kt::get_version(root_), c.version) << c.content;
  }
}

TEST_F(VersionRoot, MissingFileGivesNoValueAndUnreadableFails) {
  // A missing file or a missing root gives nullopt, and command_version then shows unknown instead
  // of a version.
  EXPECT_EQ(kt::get_version(root_), std::nullopt);
  EXPECT_EQ(kt::get_version(root_ / "no-such-root"), std::nullopt);
  EXPECT_EQ(kt::command_version("kt-upgrade", root_), "kt-upgrade [kestrune unknown]");
  // A directory at the file's path makes get_version throw instead of returning nullopt.
  fs::create_directory(file());  // exists, but cannot be read as a file
  EXPECT_ANY_THROW(kt::get_version(root_));
}

TEST_F(VersionRoot, CommandVersionNamesTheInstalledVersion) {
  write("3.1.0-2\n");
  EXPECT_EQ(kt::command_version("kt-upgrade", root_), "kt-upgrade [kestrune 3.1.0-2]");
}

TEST(CompareVersions, NumericFieldByField) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"2.24.05-9", "2.24.05-12", -1}, {"2.24.5-12", "2.24.05-12", 0}, {"3.x.0-1", "2.0.0-1", 1},
      {"2.10.0-1", "2.9.0-1", 1},      {"2.24.05-12", "2.24.05-12", 0}, {"1.2.3.9-1", "1.2.3.0-1", 0},
      {"1.2.4-0", "1.2.3-99", 1},      {"1-1", "2-1", -1},              {"1.2.3-4.el8", "1.2.4-4.el8", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kt::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result.
    EXPECT_EQ(kt::compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

TEST(CompareVersions, MalformedVersionsFailWhenReached) {
  const std::pair<const char*, const char*> cases[] = {
      {"2.24.05", "2.24.05-1"},      // no release part, even if never compared
      {"2.24.05-1", "2.24.05"},
      {"2.x.0-1", "2.0.0-1"},         // second field reached
      {"1-1", "1-2"},                 // missing second field reached
      {"1.2-1", "1.2-1"},             // missing third field reached
      {"1.2.3-12.el8", "1.2.3-12"},   // release part reached
      {"1..3-1", "1.0.3-1"},
  };
  for (const auto& [a, b] : cases) EXPECT_THROW(kt::compare_versions(a, b), std::invalid_argument) << a << " vs " << b;
}
