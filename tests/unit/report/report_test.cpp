// The upgrade report: build-id rule, the server walk, the text report, the report file, and
// the closing sequence with its ends, driven through the sequence's seams.
#include "report/report.hpp"
#include "report/sequence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "fixtures/rpm_db.hpp"

namespace kt::upgrade {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file in binary mode so the newline count in a report file is checked byte for
// byte; a file that cannot be opened yields an empty string, which the tests then catch as an
// empty text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects the directory's entries in whatever order the directory iterator gives, so callers only
// rely on the count or on a directory holding a single file.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  return files;
}

// ---- build-id rule ----

TEST(BuildIdRule, Table) {
  // One row of the rule: an installed version, the selected version it is judged against, and the
  // standing the rule must give.
  struct Case {
    const char* version;
    const char* selected;
    Standing expected;
  };
  // Worked rows: "2.24.05-12" against "2.24.05-9" compares 12 with 9 as numbers and is Newer,
  // though "12" sorts before "9" as text; a version with no dash is PassedOver, and one whose
  // build part is not a number ("rc1" or empty) is taken as Newer.
  const Case cases[] = {
      {"2.24.05-12", "2.24.05-12", Standing::UpToDate},
      {"2.24.05-11", "2.24.05-12", Standing::Older},
      {"2.24.05-13", "2.24.05-12", Standing::Newer},
      // Only build ids count: an older month with a higher build is newer, and the reverse.
      {"2.23.01-99", "2.24.05-12", Standing::Newer},
      {"3.25.01-1", "2.24.05-12", Standing::Older},
      {"2.24.05", "2.24.05-12", Standing::PassedOver},
      {"2.24.05-rc1", "2.24.05-12", Standing::Newer},
      {"2.24.05-", "2.24.05-12", Standing::Newer},
      {"1-2-3", "2.24.05-12", Standing::Older},
      {"2.24.05-12", "2.24.05-9", Standing::Newer},  // whole numbers, not text order
  };
  // The streamed text names the failing row, since the loop alone would not show which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(build_id_standing(c.version, c.selected), c.expected)
        << c.version << " vs " << c.selected;
  }
  // The build id is the number after the dash; text after the dash that is not a number gives no
  // id.
  EXPECT_EQ(build_id("2.24.05-12"), 12);
  EXPECT_EQ(build_id("2.24.05-x"), std::nullopt);
}

// ---- server walk ----

Packages packages_of(std::initializer_list<std::pair<const char*, const char*>> items) {
  // Items are added in the order given, and the walk tests depend on the walk meeting them in that
  // same order.
  Packages packages = Packages::object();
  for (const auto& [name, version] : items) packages[name] = version;
  return packages;
}

// The first package judged Newer is recorded and then ends the walk. Here "a" (10 < 12) is older
// and gives a mismatch, "b" (20 > 12) is recorded and stops the walk, and "c" is never seen. With
// "b" first, the walk stops at once with no mismatch.
TEST(ServerWalk, NewerPackageEndsTheWalk) {
  // a older, b newer, c older: a and b are recorded, c is not.
  auto walk = walk_server_packages(
      packages_of({{"a", "2.24.05-10"}, {"b", "2.24.05-20"}, {"c", "2.24.05-11"}}), "2.24.05-12");
  EXPECT_EQ(walk.server, Json({{"a", "2.24.05-10"}, {"b", "2.24.05-20"}}));
  EXPECT_TRUE(walk.mismatch);
  EXPECT_THAT(walk.versions, ElementsAre("2.24.05-10", "2.24.05-20"));

  walk = walk_server_packages(
      packages_of({{"b", "2.24.05-20"}, {"a", "2.24.05-10"}, {"c", "2.24.05-11"}}), "2.24.05-12");
  EXPECT_EQ(walk.server, Json({{"b", "2.24.05-20"}}));
  EXPECT_FALSE(walk.mismatch);
  EXPECT_THAT(walk.versions, ElementsAre("2.24.05-20"));
}

// Equal and dashless versions never set a mismatch and never stop the walk. The versions list
// holds each distinct string once, so "2.24.05-12" appears once although two packages carry it.
TEST(ServerWalk, EqualAndDashlessVersionsAreNoMismatch) {
  const auto walk = walk_server_packages(
      packages_of({{"a", "2.24.05-12"}, {"b", "2.24.05"}, {"c", "2.24.05-12"}}), "2.24.05-12");
  EXPECT_EQ(walk.server.size(), 3U);
  EXPECT_FALSE(walk.mismatch);
  EXPECT_THAT(walk.versions, ElementsAre("2.24.05-12", "2.24.05"));
  EXPECT_EQ(walk.unreadable_build, std::nullopt);
}

// "beta" is not a number, so the package counts as Newer: it is kept as the unreadable build and
// ends the walk before "b".
TEST(ServerWalk, UnreadableBuildIsKept) {
  const auto walk =
      walk_server_packages(packages_of({{"a", "2.24.05-beta"}, {"b", "2.24.05-1"}}), "2.24.05-12");
  EXPECT_EQ(walk.unreadable_build, "2.24.05-beta");
  EXPECT_EQ(walk.server.size(), 1U);
}

// ---- text report ----

TEST(TextReport, ServerClientsAndImages) {
  // Traced expectations: "odd" (no dash, PassedOver) and the null image entry "none" print
  // nothing. "id-1" is shown by its name from _meta.names, while "id-2" keeps its id. An image
  // that is null prints a bare "Already up-to-date". Null or empty errors print only the node
  // line. Images say "repository version" where clients say "upgrade version". Error text is
  // printed without the tab indent.
  const Json report = Json::parse(R"({
    "_meta": {"selected_version": "2.24.05-12", "names": {"id-1": "compute"}},
    "server": {"kestrune": "2.24.05-12", "kestrune-server": "2.24.05-10"},
    "clients": {
      "node01": {"kestrune": "2.24.05-12", "kestrune-client": "2.24.05-20", "odd": "2.24",
                 "old": "2.24.05-3"},
      "node02": {"error": "Cannot connect"},
      "node03": {"error": null},
      "node04": {"error": ""}
    },
    "images": {"id-1": {"kestrune": "2.24.05-13", "none": null}, "id-2": null},
    "cloner-images": {"golden": {"error": "kt-image failed"}, "plain": {"kestrune": "2.24.05-1"}}
  })");
  EXPECT_THAT(
      text_report(report, false),
      ElementsAre(
          "Selected Version: 2.24.05-12", "", "Server", "\tkestrune: Already up-to-date",
          "\tkestrune-server: Can upgrade from 2.24.05-10 to 2.24.05-12", "", "Clients", "- node01",
          "\tkestrune: Already up-to-date", "\tkestrune-client: Newer than upgrade version",
          "\told: Can upgrade from 2.24.05-3 to 2.24.05-12", "- node02", "Cannot connect",
          "- node03", "- node04", "", "Images", "- compute", "\tkestrune: Newer than repository version",
          "- id-2", "\tAlready up-to-date", "", "Cloner Images", "- golden", "kt-image failed",
          "- plain", "\tkestrune: Can upgrade from 2.24.05-1 to 2.24.05-12"));
}

// A text of several lines stays several lines (each made safe for the terminal later), and a
// node whose kt-clientd this tool stopped says so under its packages.
TEST(TextReport, MultiLineErrorsAndStoppedClientd) {
  // Errors are split on both "\n" and "\r\n", giving one line each. The stopped-clientd note from
  // _meta is printed tab-indented after that node's packages. An empty server section still prints
  // its heading and a blank line.
  const Json report = Json::parse(R"({
    "_meta": {"selected_version": "2.24.05-12", "stopped-clientd": {"n2": "kt-clientd was stopped"}},
    "server": {},
    "clients": {"n1": {"error": "Invalid package response from 'n1': a\nb\r\nc"},
                "n2": {"kestrune": "2.24.05-12"}},
    "cloner-images": {"golden": {"error": "first\nsecond"}}
  })");
  EXPECT_THAT(text_report(report, false),
              ElementsAre("Selected Version: 2.24.05-12", "", "Server", "", "Clients", "- n1",
                          "Invalid package response from 'n1': a", "b", "c", "- n2",
                          "\tkestrune: Already up-to-date", "\tkt-clientd was stopped", "", "Cloner Images",
                          "- golden", "first", "second"));
}

// With debug on, a package whose build id cannot be read gets a "DEBUG <version>" line before its
// own line; without debug, that line is absent.
TEST(TextReport, DebugNamesUnreadableBuildIds) {
  const Json report = Json::parse(R"({"_meta": {"selected_version": "2.24.05-12"},
    "server": {}, "clients": {"n1": {"kestrune": "2.24.05-rc"}}})");
  EXPECT_THAT(text_report(report, true),
              ElementsAre("Selected Version: 2.24.05-12", "", "Server", "", "Clients", "- n1",
                          "DEBUG 2.24.05-rc", "\tkestrune: Newer than upgrade version"));
  EXPECT_THAT(text_report(report, false), Not(::testing::Contains("DEBUG 2.24.05-rc")));
}

// ---- report file ----

TEST(ReportFile, PrivateUniqueOneLine) {
  testing::TempDir dir("kt-report");
  const Json report = Json::parse(R"({"_meta": {"selected_version": "2.24.05-12",
    "note": "caf\u00e9"}, "server": {"kestrune": "2.24.05-10"}})");
  // The umask is put back before any ASSERT can end the test early, so later tests never run with
  // a zero umask.
  const ::mode_t old_mask = ::umask(0);  // even a permissive umask must not open the file up
  const auto first = write_report_file(report, dir.path());
  const auto second = write_report_file(report, dir.path());
  ::umask(old_mask);
  ASSERT_FALSE(first.failed) << first.error;
  ASSERT_FALSE(second.failed) << second.error;
  // Two writes of the same report must land in different files, so the name cannot depend on the
  // content alone.
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(first.value.parent_path(), dir.path());

  struct stat info {};
  ASSERT_EQ(::stat(first.value.c_str(), &info), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so the mode must be exactly owner
  // read and write.
  EXPECT_EQ(info.st_mode & 07777, 0600U);

  const std::string text = read_file(first.value);
  ASSERT_FALSE(text.empty());
  // The only newline is the last byte, so the JSON is written compact on one line with a trailing
  // newline.
  EXPECT_EQ(text.find('\n'), text.size() - 1);  // one line
  // Reading the file back must give the report unchanged, including the non-ASCII note.
  EXPECT_EQ(report_from_text(text), report);
  EXPECT_THAT(text, HasSubstr("\\u00e9"));
}

TEST(ReportFile, UnwritableDirectoryFails) {
  // A missing directory is reported through the result's failed flag rather than ending the
  // process.
  const auto result = write_report_file(empty_report(), "/nonexistent-kt-dir");
  EXPECT_TRUE(result.failed);
}

// Empty text, text that is not JSON, and JSON that is not an object all give the empty report.
// Whitespace around an object is accepted. A non-object _meta is replaced by an empty object, and
// a missing one is added.
TEST(ReportFromText, OnlyAnObjectBecomesTheReport) {
  EXPECT_EQ(report_from_text(""), empty_report());
  EXPECT_EQ(report_from_text("not json"), empty_report());
  EXPECT_EQ(report_from_text("[1, 2]"), empty_report());
  EXPECT_EQ(report_from_text("  {\"_meta\": {\"server\": true}}\n"),
            Json::parse(R"({"_meta": {"server": true}})"));
  EXPECT_EQ(report_from_text(R"({"_meta": 3, "server": {}})"),
            Json::parse(R"({"_meta": {}, "server": {}})"));
  EXPECT_EQ(report_from_text(R"({"server": {}})"), Json::parse(R"({"server": {}, "_meta": {}})"));
}

// ---- the sequence ----

// Records what the sequence asked of its steps.
struct Recorder {
  // Every seam appends one string here, so each sequence test checks the exact order of steps
  // through a single vector.
  std::vector<std::string> calls;
  // Returned by the installed-version seam; tests set a 1.x value to take the 1.x path.
  std::optional<std::string> installed = "2.24.01-3";
  std::vector<std::string> answers;  // questions answered in order; none left: no
  // Returned as-is by the CA-key seam.
  ExecResult ca_result{};
};

class Sequence : public ::testing::Test {
 protected:
  // The tarball is named for the selected version and holds one byte, matching the tarball_size of
  // 1 in selected_report.
  void SetUp() override {
    fs::create_directories(store_);
    tarball_ = store_ / "kestrune-2.24.05-12.el9.x86_64.tar.gz";
    std::ofstream(tarball_) << "x";
  }

  // Only server-side seams are filled. Client and image seams stay empty, so a sequence that
  // reached them would fail rather than pass silently.
  SequenceSteps steps() {
    SequenceSteps s;
    s.store = store_;
    s.report_dir = reports_.path();
    s.get_server_config = [this] {
      rec_.calls.push_back("config");
      return Json{{"config", {{"global", Json::object()}}}};
    };
    // Records the version and the restarted flag, which tells a forced re-upgrade ("true") from a
    // reported one ("false").
    s.check_server_version = [this](std::string_view version, bool restarted) {
      rec_.calls.push_back(fmt::format("check {} {}", version, restarted));
    };
    s.upgrade_server_packages = [this](std::string_view version) {
      rec_.calls.push_back(fmt::format("upgrade {}", version));
    };
    s.unpack_release = [this](const fs::path& tarball) {
      rec_.calls.push_back("unpack " + tarball.filename().string());
      // Unpacking succeeds with an empty list, so the sequence always moves on to the package
      // upgrade.
      return Result<std::vector<std::string>>::ok({});
    };
    s.installed_version = [this] { return rec_.installed; };
    s.generate_remoted_ca = [this] {
      rec_.calls.push_back("kt-sshkey");
      return rec_.ca_result;
    };
    // Pops answers from the front: "y" means yes, anything else means no, and an empty queue
    // answers no.
    s.ask_yes_no = [this](std::string_view question) {
      rec_.calls.push_back("ask " + std::string(question));
      if (rec_.answers.empty()) return false;
      const bool yes = rec_.answers.front() == "y";
      rec_.answers.erase(rec_.answers.begin());
      return yes;
    };
    s.journal = nullptr;  // the machine's journal gets nothing from these runs
    return s;
  }

  // The packages given here become the installed server packages the sequence reads; the dry-run
  // test sees them copied into report["server"].
  ServerState state(Args args, Packages packages) {
    return ServerState{std::move(args),
                       "http://localhost:13201/api",
                       "/usr/sbin/kt-upgrade",
                       std::monostate{},
                       false,
                       std::make_shared<Packages>(std::move(packages))};
  }

  // The tarball path lies inside the store, which the upgrade-only checks require of a stored
  // report.
  Json selected_report() {
    return Json{{"_meta",
                 {{"tarball", tarball_.string()},
                  {"selected_version", "2.24.05-12"},
                  {"tarball_size", 1}}}};
  }

  static Args server_only() {
    Args args;
    args.server_only = true;
    return args;
  }

  // Members are initialised in declaration order, so root_ must come before store_, which is built
  // from its path.
  testing::TempDir root_{"kt-seq"};
  fs::path store_ = root_.path() / "store";
  testing::TempDir reports_{"kt-seq-reports"};
  fs::path tarball_;
  Recorder rec_;
};

// A dry run fetches only the config and never asks, unpacks or upgrades. It marks _meta.server,
// copies the server packages in their order, prints them comma-joined, and writes exactly one
// report file equal to the report.
TEST_F(Sequence, DryRunWritesShowsAndStops) {
  Args args = server_only();
  args.dry_run = true;
  auto st =
      state(args, packages_of({{"kestrune-server", "2.24.01-3"}, {"kestrune", "2.24.05-12"}}));
  Json report = selected_report();
  ::testing::internal::CaptureStdout();
  const int status = closing_sequence(st, report, steps());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(rec_.calls, ElementsAre("config"));
  EXPECT_EQ(report["_meta"]["server"], true);
  EXPECT_EQ(report["server"], Json({{"kestrune-server", "2.24.01-3"}, {"kestrune", "2.24.05-12"}}));
  EXPECT_THAT(out, HasSubstr("Versions installed on server: 2.24.01-3, 2.24.05-12\n"));
  EXPECT_THAT(out, HasSubstr("Dry Run Report\nSelected Version: 2.24.05-12\n\nServer\n"
                             "\tkestrune-server: Can upgrade from 2.24.01-3 to 2.24.05-12\n"
                             "\tkestrune: Already up-to-date\n"));
  const auto files = files_in(reports_.path());
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(report_from_text(read_file(files[0])), report);
}

// In JSON mode, stdout carries one JSON event per line: first the server versions, then the
// dry-run report, which carries the report itself and the path of the file written.
TEST_F(Sequence, JsonDryRunEventCarriesReportAndFile) {
  Args args = server_only();
  args.dry_run = true;
  args.json = true;
  auto st = state(args, packages_of({{"kestrune", "2.24.01-3"}}));
  Json report = selected_report();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(closing_sequence(st, report, steps()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<Json> events;
  std::size_t start = 0;
  // Splits on each newline; text after the last newline is not parsed, so every event must end its
  // line.
  for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    events.push_back(Json::parse(out.substr(start, end - start)));
  }
  ASSERT_EQ(events.size(), 2U) << out;
  EXPECT_EQ(events[0]["stage"], "server-versions");
  EXPECT_EQ(events[0]["packages"], Json({{"kestrune", "2.24.01-3"}}));
  EXPECT_EQ(events[1]["stage"], "server-dry-run-report");
  EXPECT_EQ(events[1]["stdout"], "Dry Run Report");
  EXPECT_EQ(events[1]["report"], report);
  EXPECT_EQ(report_from_text(read_file(events[1]["file"].get<std::string>())), report);
}

// Everything is at the selected version and there is no force, so the run ends with status 0
// before any question.
TEST_F(Sequence, NothingToUpgradeStopsWithoutQuestion) {
  auto st = state(server_only(), packages_of({{"kestrune", "2.24.05-12"}}));
  Json report = selected_report();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(closing_sequence(st, report, steps()), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Nothing to upgrade\n"));
  EXPECT_THAT(rec_.calls, ElementsAre("config"));
}

// The recorded question includes its trailing space, since the test compares it verbatim.
TEST_F(Sequence, ForceAsksAndUpgradesAnUpToDateServer) {
  Args args = server_only();
  args.force = true;
  auto st = state(args, packages_of({{"kestrune", "2.24.05-12"}}));
  Json report = selected_report();
  rec_.answers = {"y"};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(closing_sequence(st, report, steps()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Upgraded only because of --force: the daemon's version must already be right.
  EXPECT_THAT(rec_.calls, ElementsAre("config", "ask Continue with upgrade? [y/n] ",
                                      "unpack kestrune-2.24.05-12.el9.x86_64.tar.gz",
                                      "upgrade 2.24.05-12", "check 2.24.05-12 true"));
  EXPECT_THAT(out, HasSubstr("Selected Version: 2.24.05-12\nUpgrade complete!\n"));
}

// A "no" answer gives status 1, and nothing after the question runs.
TEST_F(Sequence, RefusalChangesNothing) {
  auto st = state(server_only(), packages_of({{"kestrune", "2.24.01-3"}}));
  Json report = selected_report();
  rec_.answers = {"n"};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(closing_sequence(st, report, steps()), 1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(rec_.calls, ElementsAre("config", "ask Continue with upgrade? [y/n] "));
}

// With yes set, no question is asked, and the daemon check gets "false" because the upgrade came
// from the report rather than from force.
TEST_F(Sequence, ReportedUpgradeMayRestartTheDaemon) {
  Args args = server_only();
  args.yes = true;
  auto st = state(args, packages_of({{"kestrune", "2.24.01-3"}}));
  Json report = selected_report();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(closing_sequence(st, report, steps()), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(rec_.calls, ElementsAre("config", "unpack kestrune-2.24.05-12.el9.x86_64.tar.gz",
                                      "upgrade 2.24.05-12", "check 2.24.05-12 false"));
}

// With skip_nodes and the server already marked, upgrade_server only checks the daemon version,
// passing "true"; nothing is unpacked or upgraded.
TEST_F(Sequence, SkipNodesLeavesTheServerPackagesAlone) {
  Args args;
  args.skip_nodes = true;
  auto st = state(args, packages_of({{"kestrune", "2.24.01-3"}}));
  Json report = selected_report();
  report["_meta"]["server"] = true;
  ::testing::internal::CaptureStdout();
  upgrade_server(st, report, steps());
  ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(rec_.calls, ElementsAre("check 2.24.05-12 true"));
}

// An installed 1.x version adds the CA-key step after the daemon check. With this result and an
// empty standard error, the error line falls back to the standard output text. The 1.x notice then
// follows, and the upgrade still reports complete with status 0.
TEST_F(Sequence, Release1xUpgradesServerOnlyAndMakesCaKeys) {
  rec_.installed = "1.23.10-4";
  Args args;
  args.yes = true;
  auto st = state(args, packages_of({{"kestrune", "1.23.10-4"}}));
  Json report = selected_report();
  rec_.ca_result = ExecResult{true, std::string("out text"), std::string("")};
  ::testing::internal::CaptureStdout();
  // No client or image steps exist in `steps()`: the 1.x rule must not need them.
  EXPECT_EQ(closing_sequence(st, report, steps()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(rec_.calls, ElementsAre("config", "unpack kestrune-2.24.05-12.el9.x86_64.tar.gz",
                                      "upgrade 2.24.05-12", "check 2.24.05-12 false", "kt-sshkey"));
  EXPECT_THAT(out, HasSubstr("Generating kt-remoted CA keys...\n"
                             "Error running 'kt-sshkey --generate-remoted-ca': out text\n"
                             "Detected upgrade from 1.x to 2.x, only server upgraded. Please "
                             "re-run upgrade tool again to upgrade rest of cluster.\n"
                             "Upgrade complete!\n"));
}

// With server_only set, the 1.x path neither runs kt-sshkey nor prints anything about kt-remoted.
TEST_F(Sequence, ServerOnlyOn1xMakesNoCaKeys) {
  rec_.installed = "1.23.10-4";
  Args args = server_only();
  args.yes = true;
  auto st = state(args, packages_of({{"kestrune", "1.23.10-4"}}));
  Json report = selected_report();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(closing_sequence(st, report, steps()), 0);
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("kt-remoted")));
  EXPECT_THAT(rec_.calls, Not(::testing::Contains("kt-sshkey")));
}

// When both outputs hold text, the error line uses standard error.
TEST_F(Sequence, CaKeyFailurePrefersStandardError) {
  rec_.installed = "1.23.10-4";
  rec_.ca_result = ExecResult{true, std::string("out text"), std::string("err text")};
  auto st = state(Args{}, packages_of({{"kestrune", "1.23.10-4"}}));
  Json report = selected_report();
  ::testing::internal::CaptureStdout();
  upgrade_server(st, report, steps());
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("Error running 'kt-sshkey --generate-remoted-ca': err text\n"));
}

// Upgrade-only mode reads the stored report instead of building one, so no config is fetched. The
// file is deleted after a successful run.
TEST_F(Sequence, UpgradeOnlyReplaysAndDeletesTheFile) {
  const fs::path file = reports_.path() / "stored.json";
  Json stored = selected_report();
  stored["_meta"]["server"] = true;
  // Blank lines and spaces around the JSON must be tolerated when the file is read back.
  std::ofstream(file) << "\n  " << stored.dump() << "  \n";
  Args args = server_only();
  args.upgrade_only = file.string();
  args.yes = true;
  auto st = state(args, packages_of({{"kestrune", "2.24.01-3"}}));
  Json report = empty_report();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(closing_sequence(st, report, steps()), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(file));
  // No dry run: the stored configuration is used, the daemon is not asked for one.
  EXPECT_THAT(rec_.calls, ElementsAre("unpack kestrune-2.24.05-12.el9.x86_64.tar.gz",
                                      "upgrade 2.24.05-12", "check 2.24.05-12 false"));
}

// A file that is not JSON becomes the empty report, so there is nothing to upgrade and the status
// is 0. The file is removed unless no_delete is set, and both settings are run in one loop.
TEST_F(Sequence, UpgradeOnlyGarbage) {
  const fs::path file = reports_.path() / "stored.json";
  for (const bool no_delete : {false, true}) {
    std::ofstream(file) << "garbage";
    Args args = server_only();
    args.upgrade_only = file.string();
    args.no_delete = no_delete;
    auto st = state(args, packages_of({{"kestrune", "2.24.01-3"}}));
    Json report = selected_report();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(closing_sequence(st, report, steps()), 0);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Nothing to upgrade"));
    EXPECT_EQ(fs::exists(file), no_delete);
  }
}

using SequenceDeath = Sequence;

// A missing input file ends the process with exactly this message on standard error, as the
// anchored pattern requires.
TEST_F(SequenceDeath, UpgradeOnlyFaults) {
  Args args = server_only();
  args.upgrade_only = (reports_.path() / "missing.json").string();
  auto st = state(args, packages_of({{"kestrune", "2.24.01-3"}}));
  Json report = empty_report();
  EXPECT_EXIT(closing_sequence(st, report, steps()), ::testing::ExitedWithCode(1),
              "^Invalid path for input file\n$");

  const fs::path file = reports_.path() / "stored.json";
  // "{}" parses as an object but holds no _meta to act on, and it is rejected even with force and
  // yes.
  std::ofstream(file) << "{}";
  st.args.upgrade_only = file.string();
  st.args.force = true;
  st.args.yes = true;
  EXPECT_EXIT(closing_sequence(st, report, steps()), ::testing::ExitedWithCode(1),
              "Invalid upgrade report given");

  // A report without a tarball, and one whose tarball lies outside the store.
  for (const auto& tarball :
       {Json(nullptr), Json("/etc.tgz"), Json(store_.string() + "/../x.tgz")}) {
    Json stored = selected_report();
    stored["_meta"]["server"] = true;
    if (tarball.is_null()) {
      stored["_meta"].erase("tarball");
    } else {
      stored["_meta"]["tarball"] = tarball;
    }
    std::ofstream(file) << stored.dump();
    st.args.force = false;
    EXPECT_EXIT(closing_sequence(st, report, steps()), ::testing::ExitedWithCode(1),
                "Invalid upgrade report given")
        << tarball;
  }
}

// Images are enabled on the state and all_images is set, so report_server reaches the provisioner
// seam. Its failure messages are printed joined by newlines, and the run exits with code 1.
TEST_F(SequenceDeath, ImageDryRunFailureEndsTheRun) {
  Args args;
  args.skip_nodes = true;
  args.all_images = true;
  auto st = state(args, packages_of({{"kestrune", "2.24.01-3"}}));
  st.images = true;
  auto s = steps();
  s.provisioner_images = [](const Json&, Json&, std::string_view, bool) {
    return Result<Json, Json>::fail(Json::array({"one", "two"}));
  };
  Json report = selected_report();
  EXPECT_EXIT(report_server(st, report, s), ::testing::ExitedWithCode(1),
              "Error handling images: one\ntwo");
}

}  // namespace
}  // namespace kt::upgrade
