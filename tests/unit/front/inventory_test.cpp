/*
 * Tests the upgrade front end's inventory helpers with literal inputs and their expected results.
 * The helpers split one package line into name, version and release, and turn a whole package
 * listing into a JSON object of suite packages plus held-back and unrecognised names. They also
 * compare dotted version-release strings numerically against the installed version, build a full
 * version string, read the installed version from the install root, parse a run time limit and
 * build a child command environment. The installed-version test runs each probe in a fresh child
 * process, because start-up values are read only once per process.
 */
#include "front/inventory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "fixtures/rpm_db.hpp"
#include "fixtures/run_in_child.hpp"

using kt::Json;
using kt::upgrade::PackageLine;

namespace {

std::string show(const std::optional<PackageLine>& p) {
  return p ? p->name + " | " + p->version + " | " + p->release : "<none>";
}

}  // namespace

// The last two dashes split off the version and the release, so the name may hold dashes of its
// own, as in the a-b-c case. Only the part of the release before its first dot is kept, and it
// need not be numeric ("rc1"). White space around the line is trimmed.
TEST(SplitPackageLine, TakesNameVersionAndNumericPartOfRelease) {
  const std::pair<std::string, std::string> cases[] = {
      {"kestrune-server-2.24.05-12.el8.x86_64", "kestrune-server | 2.24.05 | 12"},
      {"kestrune-2.24.05-12.el9.noarch", "kestrune | 2.24.05 | 12"},
      {"  kestrune-client-2.24.05-3.aarch64\t", "kestrune-client | 2.24.05 | 3"},
      {"kestrune-foo-2.24.05-rc1.el8.noarch", "kestrune-foo | 2.24.05 | rc1"},
      {"kestrune-a-b-c-1.0-7.x86_64", "kestrune-a-b-c | 1.0 | 7"},
      // Lines without the name-version-release.arch shape.
      {"", "<none>"},
      {"   ", "<none>"},
      {"kestrune", "<none>"},
      {"kestrune-server-2-12", "<none>"},             // no architecture
      {"kestrune-server-2.24.05-12", "<none>"},       // no architecture: "." before last "-"
      {"kestrune-2.x86_64", "<none>"},                // one "-" only
      {"kestrune.x86_64", "<none>"},                  // no "-" at all
      {"-2.24.05-12.el8.x86_64", "<none>"},           // empty name
      {"kestrune--12.el8.x86_64", "<none>"},          // empty version
      {"kestrune-server-2.24.05-.x86_64", "<none>"},  // empty release
      {"kestrune-server-2.24.05-12.", "<none>"},      // empty architecture
  };
  for (const auto& [line, expected] : cases) {
    // The line is printed in quotes so that blank and white-space cases stay visible when a check
    // fails.
    EXPECT_EQ(show(kt::upgrade::split_package_line(line)), expected) << '"' << line << '"';
  }
}

// The expectations show the filtering rules. Blank lines and packages outside the suite (bash,
// zlib, munge) are skipped. A release such as "rc1" keeps a suite package out of all three
// results. The two held-back names are recorded rather than listed as packages.
TEST(ParsePackageListing, KeepsSuitePackagesInListingOrder) {
  const std::string listing =
      "\n"
      "bash-5.1.8-6.el9.x86_64\n"
      "kestrune-server-2.24.05-11.el8.x86_64\n"
      "kestrune-2.24.05-12.el8.noarch\n"
      "kestrune-quavell-1.2-3.el8.x86_64\n"
      "\n"
      "slurm-kestrune-23.02.7-1.el8.x86_64\n"
      "kestrune-foo-2.24.05-rc1.el8.noarch\n"
      "kestrune-broken\n"
      "gpg-pubkey-kestrune-5f1a\n"
      "munge-0.5.15-1.kestrune.x86_64\n"
      "   kestrune-client-2.24.05-12.el8.x86_64   \n"
      "kestrune-server-2.24.05-12.el8.x86_64\n"
      "zlib-1.2.11-40.el9.x86_64\n";
  // packages maps each name to "version-release", so "kestrune-server-2.24.05-12.el8.x86_64"
  // becomes the entry "kestrune-server":"2.24.05-12".
  const auto parsed = kt::upgrade::parse_package_listing(listing);
  // A later line of the same name replaces the value and keeps the first place.
  EXPECT_EQ(parsed.packages.dump(), R"({"kestrune-server":"2.24.05-12","kestrune":"2.24.05-12",)"
                                    R"("kestrune-client":"2.24.05-12"})");
  // Held-back names appear in listing order and never in packages.
  EXPECT_EQ(parsed.held_back, (std::vector<std::string>{"kestrune-quavell", "slurm-kestrune"}));
  // Only lines that fail to split but still look like suite packages land here:
  // "gpg-pubkey-kestrune-5f1a" has no dot after its last dash, so it cannot split.
  EXPECT_EQ(parsed.unrecognised,
            (std::vector<std::string>{"kestrune-broken", "gpg-pubkey-kestrune-5f1a"}));
}

// Held-back detection goes by name alone, so a non-numeric release such as "rc2", which keeps
// other packages out of packages, does not keep a name out of held_back.
TEST(ParsePackageListing, HeldBackPackagesAreNotedWhateverTheirRelease) {
  const auto parsed = kt::upgrade::parse_package_listing(
      "slurm-kestrune-23.02-rc2.el8.x86_64\nkestrune-quavell-1-1.x86_64\n");
  EXPECT_TRUE(parsed.packages.empty());
  EXPECT_EQ(parsed.held_back, (std::vector<std::string>{"slurm-kestrune", "kestrune-quavell"}));
}

TEST(ParsePackageListing, NothingUsableGivesAnEmptyObject) {
  // Covers empty text, blank lines only, a package outside the suite and an unsplittable line.
  for (const char* listing : {"", "\n\n", "bash-5.1-1.x86_64\n", "kestrune\n"}) {
    const auto parsed = kt::upgrade::parse_package_listing(listing);
    // Even with nothing found, packages has to be a JSON object, so that it dumps as "{}" and not
    // as some other JSON value.
    EXPECT_TRUE(parsed.packages.is_object()) << listing;
    EXPECT_TRUE(parsed.packages.empty()) << listing;
    EXPECT_EQ(parsed.packages.dump(), "{}");
  }
}

// Both functions return -1, 0 or 1 for the other version against the installed one. The three
// dotted fields and the release are each compared as integers, left to right. Leading zeros
// therefore make no difference ("02.24.005-0012" equals "2.24.05-12"). A release of 100 beats 12,
// and "2.24.9-3" is newer because 9 > 5 in the third field, before the release is looked at.
TEST(VersionCompare, ComparesFieldsAsNumbers) {
  const std::optional<std::string> installed = "2.24.05-12";
  const std::pair<const char*, int> cases[] = {
      {"2.24.05-12", 0}, {"2.24.5-12", 0},   {"02.24.005-0012", 0}, {"2.24.05-11", -1},
      {"2.24.10-1", 1},  {"3.23.01-1", 1},   {"1.25.12-99", -1},    {"2.24.05-100", 1},
      {"2.25.01-1", 1},  {"2.23.12-99", -1}, {"2.24.04-99", -1},    {"2.24.9-3", 1},
      // Fields are whole numbers as maybe_int reads them: a sign and surrounding white space pass.
      {" 2.24.05-12", 0}, {"2.24.+5-12 ", 0}, {"2.24.05- 13", 1},
  };
  for (const auto& [other, expected] : cases) {
    EXPECT_EQ(kt::upgrade::version_compare(other, installed), expected) << other;
    // The throwing form and the optional-returning form must agree on every well-formed case.
    EXPECT_EQ(kt::upgrade::try_version_compare(other, installed), expected) << other;
  }
}

// Malformed means a wrong number of fields, extra suffixes, an empty or non-numeric field, white
// space inside a field, or a field too large for the integer reader. try_version_compare gives
// nullopt for these, and version_compare throws invalid_argument.
TEST(VersionCompare, MalformedVersionsHaveNoOrder) {
  const std::optional<std::string> installed = "2.24.05-12";
  for (const char* other :
       {"", "2.24.05", "2.24-05-12", "2.24.05-12.el8", "2.24.05-12-1", "x.24.05-12", "2..05-12",
        "2.24.05-", "2.24.05.1-12", "2.24.99999999999999999999-1", "2.24.0 5-12"}) {
    EXPECT_EQ(kt::upgrade::try_version_compare(other, installed), std::nullopt) << other;
    EXPECT_THROW(kt::upgrade::version_compare(other, installed), std::invalid_argument) << other;
  }
  // A malformed installed version also leaves the pair with no order.
  EXPECT_EQ(kt::upgrade::try_version_compare("2.24.05-12", std::string("garbage")), std::nullopt);
}

// With nothing installed, any well-formed release compares as newer (1), but a malformed one still
// gives no order.
TEST(VersionCompare, WithoutInstalledVersionEveryReleaseIsNewer) {
  EXPECT_EQ(kt::upgrade::version_compare("1.20.01-1", std::nullopt), 1);
  EXPECT_EQ(kt::upgrade::try_version_compare("bogus", std::nullopt), std::nullopt);
}

// The parts are joined with dots: "2.24.05-12", "el9" and "x86_64" give "2.24.05-12.el9.x86_64".
// With no installed version there is no full version.
TEST(FullVersion, JoinsInstalledVersionDistroAndArch) {
  EXPECT_EQ(kt::upgrade::full_version("el9", "x86_64", "2.24.05-12"), "2.24.05-12.el9.x86_64");
  EXPECT_EQ(kt::upgrade::full_version("el8", "aarch64", "3.25.01-2"), "3.25.01-2.el8.aarch64");
  EXPECT_EQ(kt::upgrade::full_version("el9", "x86_64", std::nullopt), std::nullopt);
}

TEST(InstalledVersion, ComesFromTheVersionFileOfTheInstallRoot) {
  // Start-up values are read once per process: each root is tried in a fresh child, and
  // this test program reads them nowhere else.
  kt::testing::TempDir with_file("kt-root");
  // The version file sits under the install root at usr/libexec/kestrune, the same place
  // compute_install_roots gives as libexec.
  std::filesystem::create_directories(with_file.path() / "usr/libexec/kestrune");
  std::ofstream(with_file.path() / "usr/libexec/kestrune/version") << "2.24.05-12\n";
  // A second root without the file covers the case where nothing is installed.
  kt::testing::TempDir without_file("kt-root");

  // Each probe sets KT_ROOT in the child before anything reads it. It then prints the full version
  // and both comparisons on one line, so one string check covers all three results.
  const auto probe = [](const std::filesystem::path& root) {
    return kt::testing::run_in_child([&] {
      ::setenv("KT_ROOT", root.c_str(), 1);
      std::printf("%s %d %d\n", kt::upgrade::full_version("el9", "x86_64").value_or("none").c_str(),
                  kt::upgrade::version_compare("2.24.10-1"),
                  kt::upgrade::version_compare("2.24.05-11"));
    });
  };
  const auto installed = probe(with_file.path());
  // On failure, the child's standard error is shown.
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  // With 2.24.05-12 installed, 2.24.10-1 is newer (1) and 2.24.05-11 is older (-1).
  EXPECT_EQ(installed.out, "2.24.05-12.el9.x86_64 1 -1\n");
  const auto missing = probe(without_file.path());
  EXPECT_EQ(missing.exit_code, 0) << missing.err;
  // Without the file, value_or gives "none", and both comparisons give 1 because every release
  // counts as newer.
  EXPECT_EQ(missing.out, "none 1 1\n");
}

// Trimmed whole decimal numbers become the limit in seconds. Fractional, non-numeric and empty
// texts mean no limit, and a negative count is clamped to 0, so "-5" gives 0.0.
TEST(RunTimeLimit, WholeSecondsOrNoLimit) {
  const std::pair<std::optional<std::string>, std::optional<double>> cases[] = {
      {std::nullopt, std::nullopt}, {"300", 300.0},     {" 300 ", 300.0}, {"abc", std::nullopt},
      {"3.5", std::nullopt},        {"", std::nullopt}, {"0", 0.0},       {"-5", 0.0},
  };
  for (const auto& [text, limit] : cases) {
    EXPECT_EQ(kt::upgrade::run_time_limit(text), limit) << text.value_or("<none>");
  }
}

// The current environment is passed on entry by entry, but LD_LIBRARY_PATH is replaced by an empty
// value.
TEST(CommandEnvironment, InheritsEverythingButEmptiesTheLibraryPath) {
  kt::testing::ScopedEnv library("LD_LIBRARY_PATH", "/opt/kestrune/lib");
  kt::testing::ScopedEnv marker("KT_INVENTORY_TEST_MARK", "x=y z");
  const auto env = kt::upgrade::command_environment();
  EXPECT_EQ(std::count(env.begin(), env.end(), "LD_LIBRARY_PATH="), 1);
  // Counting by prefix shows that the original library path is not kept next to the empty one.
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& v) { return v.starts_with("LD_LIBRARY_PATH"); }),
            1);
  // Only the first "=" separates the name, so a value holding "=" and spaces passes through whole.
  EXPECT_EQ(std::count(env.begin(), env.end(), "KT_INVENTORY_TEST_MARK=x=y z"), 1);

  kt::testing::ScopedEnv unset("LD_LIBRARY_PATH", std::nullopt);
  const auto without = kt::upgrade::command_environment();
  // Even with the variable removed from the process, the empty entry is still added, exactly once.
  EXPECT_EQ(std::count(without.begin(), without.end(), "LD_LIBRARY_PATH="), 1);
}
