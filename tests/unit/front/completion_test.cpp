// The bash completion of kt-upgrade, driven through a real bash: the function that
// `complete` registers for the command is called as bash calls it on Tab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/help_options.hpp"
#include "fixtures/rpm_db.hpp"
#include "fixtures/temp_dir.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Loads the completion file, sets the words as bash does for a Tab at the end of the last
// one, calls the registered function and prints one candidate per line.
constexpr const char* kDriver = R"(
file=$1; shift
source "$file" || exit 3
spec=$(complete -p kt-upgrade) || exit 4
fn=${spec#*-F }; fn=${fn%% *}
COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
prev=""; ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
"$fn" kt-upgrade "${COMP_WORDS[COMP_CWORD]}" "$prev" || exit 5
((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}"
exit 0
)";

// Runs bash without startup files on kDriver. "bash" fills $0, the completion file becomes $1, and
// "kt-upgrade" plus the words become COMP_WORDS, so the last word is the one being completed.
std::vector<std::string> complete(const std::vector<std::string>& words) {
  std::vector<std::string> command{"bash",
                                   "--norc",
                                   "--noprofile",
                                   "-c",
                                   kDriver,
                                   "bash",
                                   std::string(KT_SOURCE_DIR) + "/completion/kt-upgrade",
                                   "kt-upgrade"};
  command.insert(command.end(), words.begin(), words.end());
  // The driver exits 3, 4 or 5 when the file cannot be sourced, registers no completion for
  // kt-upgrade, or its function fails. Any of these makes the status check fail with the output
  // attached.
  const auto result = kt::testing::run_words(command);
  EXPECT_EQ(result.status, 0) << result.output;
  std::vector<std::string> lines;
  std::istringstream in(result.output);
  // The driver prints one candidate per line, so each line is one COMPREPLY entry, in bash's
  // order.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Drops order and duplicates, for tests that care only which candidates appear.
std::set<std::string> as_set(const std::vector<std::string>& lines) {
  return {lines.begin(), lines.end()};
}

TEST(Completion, OffersThePublicOptionsAndTheFrontEndOnes) {
  // Starts from the fixture's option set, which must hold at least 20 names. Six hidden options
  // that completion does offer are then added.
  auto expected = kt::testing::help_options(true);
  ASSERT_GE(expected.size(), 20u);
  for (const char* hidden :
       {"--json", "--upgrade-only", "--no-delete", "--force", "--skip-nodes", "--debug"})
    expected.insert(hidden);
  // Both "--" and an empty word must offer exactly this set, no more and no less.
  EXPECT_EQ(as_set(complete({"--"})), expected);
  EXPECT_EQ(as_set(complete({""})), expected);
}

TEST(Completion, CompletesOptionPrefixesAndLeavesOutExcludedOnes) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  };
  // Ordered expectations; {} means nothing is offered. After --download-only, "--sk" matches only
  // --skip-nodes because --skip-download is in the same group. Options already given, and the
  // node-side modes, are never offered.
  const std::vector<Case> cases{
      {{"--dow"}, {"--download-only"}},
      {{"--download-only", "--sk"}, {"--skip-nodes"}},  // --skip-download: same group
      {{"--skip-download", "--dow"}, {}},
      {{"--list-versions", "--sel"}, {"--select-images"}},
      {{"--selected-version", "2.24.05-12", "--li"}, {}},
      {{"-s", "--all"}, {"--all-cloner-images"}},
      {{"--all-cloner-images", "--clo"}, {}},
      {{"-y", "--ye"}, {}},  // given once already
      {{"--json", "--js"}, {}},
      {{"--upgrade-cl"}, {}},  // node-side modes stay out
      {{"--pack"}, {}},
      {{"--no"}, {"--no-delete"}},
      {{"--channel", "re"}, {"release"}},
      {{"-c", ""}, {"release"}},
      {{"--channel", "=", ""}, {"release"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += w + " ";
    // Compares the list in order; line joins the words only for the failure message.
    EXPECT_EQ(complete(c.words), c.offered) << line;
  }
}

TEST(Completion, FileNamesAfterUpgradeOnly) {
  kt::testing::TempDir dir("kt-completion");
  // A real file in a fresh temporary directory. Its name matches the prefix below, so exactly one
  // candidate can come back.
  const auto report = (dir.path() / "kt-upgrade-report-x1.json").string();
  std::ofstream(report) << "{}\n";
  const auto prefix = (dir.path() / "kt-upgrade-rep").string();
  EXPECT_THAT(complete({"--upgrade-only", prefix}), ElementsAre(report));
  EXPECT_THAT(complete({"--upgrade-only", "=", prefix}), ElementsAre(report));
  // A prefix that matches no file gives nothing, and a --json given earlier does not change that.
  EXPECT_THAT(complete({"--json", "--upgrade-only", (dir.path() / "none").string()}), IsEmpty());
}

TEST(Completion, NothingLocalForValuesThatAreNotLocalFiles) {
  // /tmp is a directory here, but --temp-dir names one on the nodes.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--temp-dir", "/tm"},
                                                                 {"-t", "/tm"},
                                                                 {"--temp-dir", "=", "/tm"},
                                                                 {"--images", "a"},
                                                                 {"-b", "local"},
                                                                 {"--timeout", "6"},
                                                                 {"--cloner-images", "/"}})
    EXPECT_THAT(complete(words), IsEmpty()) << words.front();
}

}  // namespace
