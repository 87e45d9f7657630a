/*
 * Tests run, which starts a program from a word vector without a shell and returns a result with
 * failed, value and error. On success the value is the program's standard output. On failure the
 * error is its standard error, or its standard output when standard error is empty. The child gets
 * LD_LIBRARY_PATH set to empty, a text timeout in whole seconds can stop it, and a program that
 * cannot start is a failure with text.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/rpm_db.hpp"
#include "front/inventory.hpp"

using kt::upgrade::run;

namespace {

struct RunCase {
  const char* what;
  std::vector<std::string> command;
  bool failed;
  // Compared against error when failed is true, and against value otherwise.
  std::string text;  // value on success, failure text otherwise
};

}  // namespace

TEST(Run, ReportsOutputOrTheMostTellingFailureText) {
  const RunCase cases[] = {
      {"success gives standard output", {"sh", "-c", "printf out; printf err >&2"}, false, "out"},
      {"failure prefers standard error",
       {"sh", "-c", "echo out; echo err >&2; exit 1"},
       true,
       "err\n"},
      {"failure with output only on standard output",
       {"sh", "-c", "echo only-out; exit 3"},
       true,
       "only-out\n"},
      {"failure without any output", {"false"}, true, ""},
      {"words reach the program unchanged, no shell",
       {"echo", "$HOME; ls *", "'q'"},
       false,
       "$HOME; ls * 'q'\n"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.command);
    EXPECT_EQ(result.failed, c.failed) << c.what;
    // Only one of the two texts is checked, chosen by failed.
    EXPECT_EQ(result.failed ? result.error : result.value, c.text) << c.what;
  }
}

TEST(Run, ChildGetsAnEmptyLibraryPathAndTheRestOfTheEnvironment) {
  // "${VAR-unset}" prints "unset" only for an unset variable, so a set but empty LD_LIBRARY_PATH
  // prints nothing before the '|'.
  const char* script = R"(printf '%s|%s' "${LD_LIBRARY_PATH-unset}" "${KT_RUN_TEST_MARK-unset}")";
  {
    kt::testing::ScopedEnv library("LD_LIBRARY_PATH", "/opt/kestrune/lib");
    kt::testing::ScopedEnv marker("KT_RUN_TEST_MARK", "mark");
    const auto result = run({"sh", "-c", script});
    ASSERT_FALSE(result.failed) << result.error;
    EXPECT_EQ(result.value, "|mark");
  }
  // With the marker's scope closed and LD_LIBRARY_PATH removed from the test's own environment,
  // "|unset" shows that the child still gets an empty LD_LIBRARY_PATH.
  kt::testing::ScopedEnv library("LD_LIBRARY_PATH", std::nullopt);
  const auto result = run({"sh", "-c", script});
  ASSERT_FALSE(result.failed) << result.error;
  EXPECT_EQ(result.value, "|unset");
}

TEST(Run, WholeSecondTimeoutStopsTheCommand) {
  const auto start = std::chrono::steady_clock::now();
  // The timeout is passed as text, "1". The error names the command with its words joined by
  // spaces.
  const auto result = run({"sleep", "30"}, std::string("1"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(result.failed);
  EXPECT_EQ(result.error, "Command timed out: sleep 30");
  // A loose bound of 10 seconds, well under the 30-second sleep, so the command must have been
  // stopped early.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(Run, ProgramThatCannotStartIsAFailureWithText) {
  const auto result = run({"/nonexistent/kt-run-test"});
  // Only a non-empty error is required; the wording is not fixed.
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(result.error.empty());
}
