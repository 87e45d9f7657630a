// The client fan-out's pure rules: the remote command lines, the destination, the
// "from-node" text, the live line and which nodes the upgrade picks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cluster/clients.hpp"
#include "cluster/fanout_progress.hpp"
#include "kt/host/json.hpp"
#include "report/report.hpp"

namespace {

using kt::Json;
using namespace kt::upgrade;

// Only paths that need quoting get single quotes. The debug and json flags are appended after the
// fixed options, and base_url becomes one quoted word `--base-url=...`, so its `;` is not read by
// the remote shell as a command separator.
TEST(RemoteCommands, EveryValueIsShellQuoted) {
  Args args;
  EXPECT_EQ(package_query_command(args, "/tmp/kt-upgrade"), "/tmp/kt-upgrade --packages");
  EXPECT_EQ(package_query_command(args, "/tmp/my dir/kt-upgrade"), "'/tmp/my dir/kt-upgrade' --packages");
  EXPECT_EQ(upgrade_command(args, "/tmp/kt-upgrade", "2.24.05-12", "198.18.0.1:13201"),
            "/tmp/kt-upgrade --upgrade-client --expected-version=2.24.05-12 "
            "--inject-repo=198.18.0.1:13201");
  args.debug = true;
  args.json = true;
  args.base_url = "h:1; rm -rf /";
  EXPECT_EQ(upgrade_command(args, "/tmp/x", "2.24.05-12", "a:1"),
            "/tmp/x --upgrade-client --expected-version=2.24.05-12 --inject-repo=a:1 --debug "
            "--json '--base-url=h:1; rm -rf /'");
  // The package query takes `--debug` but neither `--json` nor `--base-url`.
  EXPECT_EQ(package_query_command(args, "/tmp/x"), "/tmp/x --packages --debug");
}

// Order of precedence: `args.temp_dir`, then the "tmpdir" setting, then /tmp.
TEST(ToolDestination, OptionThenSettingThenTmp) {
  Args args;
  EXPECT_EQ(tool_destination(args, Json::object()), "/tmp/kt-upgrade");
  EXPECT_EQ(tool_destination(args, Json{{"tmpdir", "/var/tmp"}}), "/var/tmp/kt-upgrade");
  // A non-string tmpdir is still used, written as its JSON text, so 5 gives "5/kt-upgrade".
  EXPECT_EQ(tool_destination(args, Json{{"tmpdir", 5}}), "5/kt-upgrade");
  args.temp_dir = "/scratch";
  EXPECT_EQ(tool_destination(args, Json{{"tmpdir", "/var/tmp"}}), "/scratch/kt-upgrade");
}

// Packages are listed as they stand in the map. Text that is not JSON, or JSON that is not an
// object such as "[1, 2]", gives the invalid-response text.
TEST(FromNode, PackagesInOrderOrInvalid) {
  EXPECT_EQ(from_node_text("node01", R"({"kestrune": "2.24.01-3", "kestrune-client": "2.24.01-3"})"),
            "From node 'node01': Package 'kestrune' at version 2.24.01-3, Package "
            "'kestrune-client' at version 2.24.01-3");
  EXPECT_EQ(from_node_text("node01", "warning: something"), "Invalid response from node: node01");
  EXPECT_EQ(from_node_text("node01", "[1, 2]"), "Invalid response from node: node01");
}

// One node's answer: exit_code and errors are set on the client, and lines is its output, nullopt
// meaning no output at all. entry is the expected `report["clients"]["n1"]`, and differs the
// expected `_meta` value, where null means the answer does not count and `enter_client_answer`
// must return false.
struct Answer {
  const char* name;
  int exit_code;
  std::vector<std::string> errors;
  std::optional<std::vector<std::string>> lines;
  Json entry;     // in `clients`
  Json differs;   // in `clients` of `_meta`
};

TEST(ClientAnswer, PackageMapOrTheReasonThereIsNone) {
  const std::string map = R"({"kestrune-client": "2.24.01-3", "kestrune": "2.24.05-12"})";
  const Json packages = Json::parse(map);
  // In these cases differs is true when any version is off the release (2.24.01-3 against
  // 2.24.05-12) or not a string. Of several JSON lines, the last object is taken and arrays are
  // skipped. Without one, every line goes into the error, joined by newlines. SSH errors are
  // joined by spaces and outrank both the exit code and any package line.
  const std::vector<Answer> answers{
      {"map", 0, {}, {{map}}, packages, true},
      {"same version", 0, {}, {{R"({"kestrune": "2.24.05-12"})"}}, Json{{"kestrune", "2.24.05-12"}}, false},
      {"number version", 0, {}, {{R"({"kestrune": 2.24})"}}, Json{{"kestrune", 2.24}}, true},
      {"warning after", 0, {}, {{"Checking", map, "warning: rpmdb"}}, packages, true},
      {"last object wins", 0, {}, {{map, R"({"kestrune": "2.24.05-12"})", "[1]"}},
       Json{{"kestrune", "2.24.05-12"}}, false},
      {"no JSON", 0, {}, {{"kestrune-2.24.01-3.el8.x86_64", "[1]"}},
       Json{{"error", "Invalid package response from 'n1': kestrune-2.24.01-3.el8.x86_64\n[1]"}},
       nullptr},
      {"no line", 0, {}, std::nullopt,
       Json{{"error", "Cannot SSH to node 'n1': No response received"}}, nullptr},
      {"exit code", 127, {}, {{map}}, Json{{"error", "Cannot SSH to node 'n1': Exit code 127"}},
       nullptr},
      {"SSH errors", 255, {"Connection refused", "(try --password)"}, std::nullopt,
       Json{{"error", "SSH Error - Connection refused (try --password)"}}, nullptr},
      // A package line came, then the answer was cut off or lost: it is no answer.
      {"cut off after a package line", 0, {"Output of 10.1.0.7 cut off: more than 4 MiB"}, {{map}},
       Json{{"error", "SSH Error - Output of 10.1.0.7 cut off: more than 4 MiB"}}, nullptr},
      {"lost after a package line", 0, {"Connection to 10.1.0.7 lost: EOF"}, {{map}},
       Json{{"error", "SSH Error - Connection to 10.1.0.7 lost: EOF"}}, nullptr},
  };
  for (const Answer& a : answers) {
    kt::KTSSHClient client("10.1.0.7");
    client.exit_code = a.exit_code;
    client.errors = a.errors;
    // The report starts with an empty `_meta`, so every value checked below comes from
    // `enter_client_answer`.
    Json report{{"_meta", Json::object()}};
    // A null pointer stands for a node that sent no output.
    const bool answered =
        enter_client_answer(report, "n1", client, a.lines ? &*a.lines : nullptr, "2.24.05-12");
    EXPECT_EQ(answered, !a.differs.is_null()) << a.name;
    EXPECT_EQ(report["clients"]["n1"], a.entry) << a.name;
    EXPECT_EQ(report["_meta"]["clients"]["n1"], a.differs) << a.name;
  }
}

// The note of a kt-clientd the tool stopped comes on its own line beside the package line, and
// only an answer with a package map carries it into the report.
TEST(ClientAnswer, StoppedClientdNoteGoesIntoMeta) {
  // The note must match this text exactly; with a trailing "." it is not taken, and a non-zero
  // exit code drops it too.
  const std::string map = R"({"kestrune": "2.24.05-12"})";
  const std::string note = "kt-clientd was stopped by kt-upgrade and has not been started since";
  struct Case {
    const char* name;
    int exit_code;
    std::vector<std::string> lines;
    Json stopped;
  };
  for (const Case& c : {Case{"note then map", 0, {note, map}, Json{{"n1", note}}},
                        Case{"no note", 0, {map}, nullptr},
                        Case{"note in other words", 0, {note + ".", map}, nullptr},
                        Case{"failed answer", 1, {note, map}, nullptr}}) {
    kt::KTSSHClient client("10.1.0.7");
    client.exit_code = c.exit_code;
    Json report{{"_meta", Json::object()}};
    enter_client_answer(report, "n1", client, &c.lines, "2.24.05-12");
    // A missing "stopped-clientd" key reads as null, as do the cases expecting nothing.
    EXPECT_EQ(report["_meta"].value("stopped-clientd", Json()), c.stopped) << c.name;
  }
}

// n1 and n2 both have every package at the release, but only n1 is listed in stopped-clientd, so
// only n1 is chosen. n3 is listed too, but its error record keeps it out.
TEST(NodesToUpgradeStoppedClientd, ChosenWithEveryPackageAtTheRelease) {
  Json report = Json::parse(R"({"_meta": {"selected_version": "2.24.05-12",
      "stopped-clientd": {"n1": "why", "n3": "why"}},
    "clients": {"n1": {"a": "2.24.05-12"}, "n2": {"a": "2.24.05-12"},
                "n3": {"error": "Cannot SSH to node 'n3': Exit code 1"}}})");
  EXPECT_EQ(nodes_to_upgrade(report, false), std::vector<std::string>{"n1"});
  EXPECT_TRUE(any_stopped_clientd(report));
  report["_meta"]["stopped-clientd"] = Json::object();
  EXPECT_EQ(nodes_to_upgrade(report, false), std::vector<std::string>{});
  EXPECT_FALSE(any_stopped_clientd(report));
}

// What the node's stat and sha256sum say of the copy at /tmp/kt-upgrade and its folders.
TEST(CopyCheck, OnlyRootsIntactCopyInRootsFoldersPasses) {
  // 64 'a' characters stand for the expected hex digest. In each case the first two stat lines are
  // for the folders and the third for the copy, each giving mode and owner, and the last line is
  // sha256sum's output.
  const std::string digest(64, 'a');
  const std::string summed = digest + "  /tmp/kt-upgrade";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    int exit_code;
    bool intact;
  };
  const std::vector<Case> cases{
      {"intact", {"41ed 0", "43ff 0", "81ed 0", summed}, 0, true},
      {"mode 0700", {"41ed 0", "43ff 0", "81c0 0", summed}, 0, true},
      {"other content", {"41ed 0", "43ff 0", "81ed 0", std::string(64, 'b') + "  /tmp/kt-upgrade"}, 0, false},
      {"a link", {"41ed 0", "43ff 0", "a1ff 0", summed}, 0, false},
      {"owned by a user", {"41ed 0", "43ff 0", "81ed 1000", summed}, 0, false},
      {"group writable", {"41ed 0", "43ff 0", "81fd 0", summed}, 0, false},
      {"folder a link", {"41ed 0", "a1ff 0", "81ed 0", summed}, 0, false},
      {"folder writable without sticky", {"41ed 0", "41ff 0", "81ed 0", summed}, 0, false},
      {"folder of a user", {"41ed 0", "43ff 1000", "81ed 0", summed}, 0, false},
      {"missing", {"41ed 0", "43ff 0"}, 1, false},
      {"stat failed", {"41ed 0", "43ff 0", "81ed 0", summed}, 1, false},
      {"extra line", {"41ed 0", "43ff 0", "81ed 0", summed, "x"}, 0, false},
      {"extra word", {"41ed 0", "43ff 0", "81ed 0 x", summed}, 0, false},
  };
  // In these cases a copy passes only with exactly four lines, two words on each stat line, exit
  // code 0 and a matching digest.
  for (const Case& c : cases)
    EXPECT_EQ(copy_is_intact("/tmp/kt-upgrade", c.lines, c.exit_code, digest), c.intact) << c.name;
  // An empty expected digest or a relative path fails even with the intact lines.
  EXPECT_FALSE(copy_is_intact("/tmp/kt-upgrade", cases[0].lines, 0, "")) << "no digest in the report";
  EXPECT_FALSE(copy_is_intact("tmp/kt-upgrade", cases[0].lines, 0, digest)) << "relative path";
}

// One selection case: the nodes' package records, the force flag and the nodes expected back, in
// order.
struct Selection {
  const char* name;
  Json clients;
  bool force;
  std::vector<std::string> chosen;
};

class NodesToUpgrade : public ::testing::TestWithParam<Selection> {};

TEST_P(NodesToUpgrade, FollowsTheBuildIdRule) {
  Json report{{"_meta", {{"selected_version", "2.24.05-12"}}}, {"clients", GetParam().clients}};
  EXPECT_EQ(nodes_to_upgrade(report, GetParam().force), GetParam().chosen);
}

// Without force, these cases choose a node only when the first package off the release has an
// older build after the dash; a version with no dash, or a newer build, leaves it out. With force
// every node is taken except one whose error begins "Could not copy tool to node" naming that same
// node; the other two, one naming another node and one with an "SSH Error - " prefix in front,
// stay in.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodesToUpgrade,
    ::testing::Values(
        Selection{"OneBuildOlder", Json{{"n1", {{"a", "2.24.05-12"}, {"b", "2.24.05-11"}}}}, false, {"n1"}},
        Selection{"OneBuildNewer", Json{{"n1", {{"a", "2.24.05-12"}, {"b", "2.24.05-13"}}}}, false, {}},
        Selection{"OnlyWithoutDash", Json{{"n1", {{"a", "2.24.05"}}}}, false, {}},
        Selection{"AllEqual", Json{{"n1", {{"a", "2.24.05-12"}}}}, false, {}},
        Selection{"ErrorRecord", Json{{"n1", {{"error", "x"}}}, {"n2", {{"a", "2.24.01-3"}}}}, false, {"n2"}},
        Selection{"FirstDifferingDecides", Json{{"n1", {{"a", "2.24.05-13"}, {"b", "2.24.01-3"}}}}, false, {}},
        Selection{"ForceTakesEveryNode", Json{{"n1", {{"error", "x"}}}, {"n2", {{"a", "2.24.05-12"}}}}, true, {"n1", "n2"}},
        // Whatever lies at the path on a node the tool never reached is not ours to run.
        Selection{"ForcePassesOverNodesWithoutTheTool",
                  Json{{"n1", {{"error", "Could not copy tool to node 'n1': nothing was copied"}}},
                       {"n2", {{"error", "Could not copy tool to node 'n1': x"}}},
                       {"n3", {{"error", "SSH Error - Could not copy tool to node 'n3': x"}}}},
                  true, {"n2", "n3"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pending names share the prefix "node"; runs of consecutive numbers join with "-" and the rest
// with ",". With a width of 12 the line keeps 11 characters.
TEST(FanOutProgressLine, DoneOfTotalAndThePendingNodesCompressed) {
  EXPECT_EQ(progress_text("Pulling client packages", 12, 16, {"node03", "node07", "node08", "node09"}),
            "Pulling client packages: 12/16, waiting for node[03,07-09]");
  // With no node pending, the waiting part is dropped.
  EXPECT_EQ(progress_text("Upgrading nodes", 4, 4, {}), "Upgrading nodes: 4/4");
  // Never wider than the terminal, so it never wraps onto a second line.
  EXPECT_EQ(progress_text("Upgrading nodes", 0, 4, {"a", "b"}, 12), "Upgrading n");
}

}  // namespace
