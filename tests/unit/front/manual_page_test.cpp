// The manual page kt-upgrade(8) as man renders it: it documents every option the program's
// own help shows and the hidden options meant for front ends, and keeps out the options only
// the tool itself uses on nodes and in images.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fixtures/help_options.hpp"
#include "fixtures/rpm_db.hpp"

namespace {

using ::testing::IsEmpty;

const std::string kPage = std::string(KT_BINARY_DIR) + "/docs/kt-upgrade.8";

// The page as text: one line per paragraph (no wrapping), no hyphenation, plain ASCII.
std::string rendered_page() {
  return kt::testing::run_checked(
      {"env", "MANWIDTH=2000", "LC_ALL=C", "man", "--nh", "--nj", "-l", kPage});
}

using kt::testing::help_options;

// The option as a word of the text: not a prefix of a longer option name.
bool mentions(const std::string& text, const std::string& option) {
  const std::regex word("(^|[^A-Za-z-])" + option + "($|[^A-Za-z-])");
  return std::regex_search(text, word);
}

TEST(ManualPage, DocumentsEveryOptionOfTheHelp) {
  const auto options = help_options();
  // The help's own public options, short and long names alike; the list is the program's.
  ASSERT_GE(options.size(), 30u);
  for (const char* known : {"--download-only", "--temp-dir", "-T", "--ignore-checksum", "-h"})
    ASSERT_TRUE(options.count(known)) << known;
  const auto page = rendered_page();
  for (const auto& option : options) EXPECT_TRUE(mentions(page, option)) << option;
}

TEST(ManualPage, DocumentsTheHiddenFrontEndOptions) {
  const auto page = rendered_page();
  for (const char* option :
       {"--json", "--upgrade-only", "--no-delete", "--force", "--skip-nodes", "--debug"}) {
    EXPECT_TRUE(mentions(page, option)) << option;
    EXPECT_FALSE(help_options().count(option)) << option << " is hidden from --help";
  }
}

TEST(ManualPage, LeavesOutTheNodeAndImageModes) {
  const auto page = rendered_page();
  for (const char* option :
       {"--packages", "--upgrade-client", "--upgrade-image", "--upgrade-cloner-image",
        "--inject-repo", "--expected-version", "--node"})
    EXPECT_FALSE(mentions(page, option)) << option;
}

TEST(ManualPage, HasTheSectionsAnAdministratorLooksFor) {
  const auto page = rendered_page();
  for (const char* section :
       {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "ENVIRONMENT", "JOURNAL",
        "EXIT STATUS", "EXAMPLES", "FRONT ENDS AND TROUBLESHOOTING"})
    EXPECT_TRUE(std::regex_search(page, std::regex(std::string("(^|\n)") + section + "\n")))
        << section;
  for (const char* text :
       {"/kestrune/software/kestrune", "kt-upgrade.conf", "KT_UPGRADE_URL", "KT_UPGRADE_CA_BUNDLE",
        "KT_ROOT", "KT_SELECTED_VERSION", "KT_FAILED_NODES", "kt-upgrade-report-"})
    EXPECT_TRUE(page.find(text) != std::string::npos) << text;
}

TEST(ManualPage, RendersWithoutWarnings) {
  const auto warnings = kt::testing::run_words(
      {"sh", "-c", "MANWIDTH=80 LC_ALL=C man --warnings -l \"$1\" 2>&1 >/dev/null", "sh", kPage});
  EXPECT_EQ(warnings.status, 0);
  EXPECT_THAT(warnings.output, IsEmpty());
}

}  // namespace
