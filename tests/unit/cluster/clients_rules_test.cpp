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
  EXPECT_EQ(package_query_command(args, "/tmp/x"), "/tmp/x --packages --debug");
}

TEST(ToolDestination, OptionThenSettingThenTmp) {
  Args args;
  EXPECT_EQ(tool_destination(args, Json::object()), "/tmp/kt-upgrade");
  EXPECT_EQ(tool_destination(args, Json{{"tmpdir", "/var/tmp"}}), "/var/tmp/kt-upgrade");
  EXPECT_EQ(tool_destination(args, Json{{"tmpdir", 5}}), "5/kt-upgrade");
  args.temp_dir = "/scratch";
  EXPECT_EQ(tool_destination(args, Json{{"tmpdir", "/var/tmp"}}), "/scratch/kt-upgrade");
}

TEST(FromNode, PackagesInOrderOrInvalid) {
  EXPECT_EQ(from_node_text("node01", R"({"kestrune": "2.24.01-3", "kestrune-client": "2.24.01-3"})"),
            "From node 'node01': Package 'kestrune' at version 2.24.01-3, Package "
            "'kestrune-client' at version 2.24.01-3");
  EXPECT_EQ(from_node_text("node01", "warning: something"), "Invalid response from node: node01");
  EXPECT_EQ(from_node_text("node01", "[1, 2]"), "Invalid response from node: node01");
}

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
  };
  for (const Answer& a : answers) {
    kt::KTSSHClient client("10.1.0.7");
    client.exit_code = a.exit_code;
    client.errors = a.errors;
    Json report{{"_meta", Json::object()}};
    const bool answered =
        enter_client_answer(report, "n1", client, a.lines ? &*a.lines : nullptr, "2.24.05-12");
    EXPECT_EQ(answered, !a.differs.is_null()) << a.name;
    EXPECT_EQ(report["clients"]["n1"], a.entry) << a.name;
    EXPECT_EQ(report["_meta"]["clients"]["n1"], a.differs) << a.name;
  }
}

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

TEST(FanOutProgressLine, DoneOfTotalAndThePendingNodesCompressed) {
  EXPECT_EQ(progress_text("Pulling client packages", 12, 16, {"node03", "node07", "node08", "node09"}),
            "Pulling client packages: 12/16, waiting for node[03,07-09]");
  EXPECT_EQ(progress_text("Upgrading nodes", 4, 4, {}), "Upgrading nodes: 4/4");
  // Never wider than the terminal, so it never wraps onto a second line.
  EXPECT_EQ(progress_text("Upgrading nodes", 0, 4, {"a", "b"}, 12), "Upgrading n");
}

}  // namespace
