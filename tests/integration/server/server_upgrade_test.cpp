// KT_WHOLE_PROGRAM_TEST
// The server run end to end on a simulated server node (tests/fixtures/server_node): real
// systemd over D-Bus, real rpm and dnf, a real munged and the kt-serverd double as units.
// The tests run in the order written and share the node: dry runs first, then the upgrade,
// then faults on the upgraded node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/rpm_db.hpp"
#include "fixtures/server_node.hpp"
#include "kt/host/json.hpp"

namespace {

namespace fs = std::filesystem;
using kt::Json;
using ::testing::HasSubstr;
using ::testing::Not;

const char* const kNew = "2.24.05-12";

fs::path fixture(const char* path) { return fs::path(KT_SOURCE_DIR) / "tests/fixtures" / path; }

using kt::testing::ServerNode;

std::vector<Json> events_of(const std::string& output) {
  std::vector<Json> events;
  std::size_t start = 0;
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto line = output.substr(start, end - start);
    if (!line.empty() && line.front() == '{') events.push_back(Json::parse(line));
  }
  return events;
}

const Json* event_with_stage(const std::vector<Json>& events, const std::string& stage) {
  for (const auto& event : events) {
    if (event.contains("stage") && event["stage"] == stage) return &event;
  }
  return nullptr;
}

class ServerUpgrade : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { node_ = std::make_unique<ServerNode>(); }
  static void TearDownTestSuite() { node_.reset(); }

  static std::string installed() { return node_->sh("rpm -qa | sort"); }
  static std::string active_daemons() {
    return node_->sh(
        "systemctl is-active kt-serverd kt-ipxe-serverd kt-console-serverd kt-external-statsd "
        "kt-statsd kt-packaged kt-clientd | sort | uniq -c");
  }

  static inline std::unique_ptr<ServerNode> node_;
};

// systemd counts a simple unit started before the double listens: wait for its answer.
constexpr const char* kUntilServerdAnswers =
    " && for i in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:13201/api/ping && break; sleep 0.1; done";

TEST_F(ServerUpgrade, DryRunReportsAndChangesNothing) {
  const auto before = installed();
  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Versions installed on server: 2.24.01-3\n"));
  EXPECT_THAT(result.output, HasSubstr("Selected Version: 2.24.05-12\n\nServer\n"));
  for (const char* package : {"kestrune-server", "kestrune", "kestrune-rpms"}) {
    EXPECT_THAT(result.output, HasSubstr(std::string("\t") + package +
                                         ": Can upgrade from 2.24.01-3 to 2.24.05-12\n"));
  }
  EXPECT_EQ(installed(), before);
  // The report file: private, one line, left in place.
  const auto stat = node_->sh(
      "stat -c '%a %U' /tmp/kt-upgrade-report-*.json; "
      "cat /tmp/kt-upgrade-report-*.json | wc -l");
  EXPECT_EQ(stat, "600 root\n1\n");
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

TEST_F(ServerUpgrade, UnansweredQuestionChangesNothing) {
  const auto before = installed();
  // The store's release is picked at its prompt; the question then meets the end of input,
  // which is no answer and so a no.
  const auto result = node_->run(
      {"sh", "-c", "echo 1 | \"$0\" --server-only --skip-download", KT_UPGRADE_BIN});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Continue with upgrade? [y/n] "));
  EXPECT_EQ(installed(), before);
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

// Without --server-only the dry run goes on to the nodes: this node's configuration names
// nodes that no name service knows, so each one fails its copy and the run goes on without it.
TEST_F(ServerUpgrade, ClusterRunGoesOnWithoutUnreachableNodes) {
  const auto result = node_->upgrade({"--skip-download", "--yes", "--dry-run"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Pushing upgrade tool to 'node[01-02]'...\n"));
  EXPECT_THAT(result.output, HasSubstr("Pushing upgrade tool to 'gpu04'...\n"));
  EXPECT_THAT(result.output, HasSubstr("Continuing without 'node[01-02,04]'\n"));
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

TEST_F(ServerUpgrade, DaemonDownStopsTheDryRun) {
  node_->sh("systemctl stop kt-serverd");
  auto result = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output,
              HasSubstr("Cannot communicate with kt-serverd, check status of daemon"));
  node_->sh(std::string("systemctl start kt-serverd") + kUntilServerdAnswers);

  // A daemon that answers without the configuration.
  node_->sh(
      R"(echo '{"faults": {"config": {"drop": ["validated"]}}}' > /etc/kestrune/kt-test-scenario.json)");
  result = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  node_->sh("echo '{}' > /etc/kestrune/kt-test-scenario.json");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("kt-serverd is not reporting its config"));

  // A daemon that answers with something that is not JSON.
  node_->sh(
      R"(echo '{"faults": {"config": {"body": "garbage"}}}' > /etc/kestrune/kt-test-scenario.json)");
  result = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  node_->sh("echo '{}' > /etc/kestrune/kt-test-scenario.json");
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("Got invalid response from kt-serverd: garbage"));
  EXPECT_EQ(node_->sh("ls /tmp | grep -c kt-upgrade-report || true"), "0\n");
}

TEST_F(ServerUpgrade, JsonDryRunThenReplayUpgrades) {
  auto dry = node_->upgrade({"--json", "--server-only", "--skip-download", "--yes", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.output;
  auto events = events_of(dry.output);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().contains("server-no-upgrade"));  // the stage catalogue first
  const Json* report_event = event_with_stage(events, "server-dry-run-report");
  ASSERT_NE(report_event, nullptr) << dry.output;
  const std::string file = (*report_event)["file"].get<std::string>();
  EXPECT_EQ((*report_event)["report"]["_meta"]["server"], true);
  EXPECT_TRUE((*report_event)["report"]["_meta"].contains("config"));

  const auto replay = node_->upgrade({"--json", "--server-only", "--upgrade-only", file});
  ASSERT_EQ(replay.status, 0) << replay.output;
  events = events_of(replay.output);
  for (const char* stage : {"upgrade-start", "server-upgrade-packages", "waiting-for-server",
                            "server-upgrade-complete"}) {
    EXPECT_NE(event_with_stage(events, stage), nullptr) << stage << "\n" << replay.output;
  }
  EXPECT_EQ(installed(),
            "kestrune-2.24.05-12.el9.x86_64\nkestrune-rpms-2.24.05-12.el9.noarch\n"
            "kestrune-server-2.24.05-12.el9.x86_64\n");
  EXPECT_EQ(node_->sh("cat /usr/libexec/kestrune/version"), std::string(kNew) + "\n");
  EXPECT_EQ(active_daemons(), "      7 active\n");
  EXPECT_EQ(node_->sh("test -e " + file + " && echo kept || echo deleted"), "deleted\n");
}

TEST_F(ServerUpgrade, UpToDateServerHasNothingToUpgrade) {
  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Nothing to upgrade\n"));
  EXPECT_THAT(result.output, Not(HasSubstr("Stopping daemons")));
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

TEST_F(ServerUpgrade, ReplayFaults) {
  auto result = node_->upgrade({"--server-only", "--upgrade-only", "/tmp/no-such-report.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("Invalid path for input file"));

  node_->sh("echo 'not json' > /tmp/garbage.json");
  result = node_->upgrade({"--server-only", "--no-delete", "--upgrade-only", "/tmp/garbage.json"});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Nothing to upgrade"));
  EXPECT_EQ(node_->sh("cat /tmp/garbage.json"), "not json\n");

  result =
      node_->upgrade({"--server-only", "--force", "--yes", "--upgrade-only", "/tmp/garbage.json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.output, HasSubstr("Invalid upgrade report given"));
  EXPECT_EQ(node_->sh("test -e /tmp/garbage.json && echo kept || echo deleted"), "deleted\n");
}

TEST_F(ServerUpgrade, DnfTimeOutLeavesDaemonsStopped) {
  const auto result =
      node_->upgrade({"--server-only", "--skip-download", "--yes", "--force", "--timeout", "0"});
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Could not upgrade server packages:\n"));
  EXPECT_THAT(node_->sh("systemctl is-active kt-serverd"), HasSubstr("inactive"));
  node_->sh(
      std::string("systemctl start kt-serverd kt-ipxe-serverd kt-console-serverd "
                  "kt-external-statsd kt-statsd kt-packaged kt-clientd") +
      kUntilServerdAnswers);
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

// A newer release in the store whose server package ships a file that an installed package
// owns: DNF refuses the transaction and the run ends with its output; nothing is installed.
// (Build ids grow from release to release; the report compares only them.)
TEST_F(ServerUpgrade, DnfRefusalEndsTheRunWithItsOutput) {
  const std::string release = "kestrune-2.24.07-20.el9.x86_64";
  const std::string store = "/kestrune/software/kestrune/";
  const auto built = node_->run(
      {"sh", "-ec",
       "d=$(mktemp -d); " + fixture("rpm/build-packages.sh").string() +
           " --arch x86_64 --text /usr/libexec/kestrune/version=2.24.07-20 kestrune-server 2.24.07 20.el9 $d/" + release +
           " >/dev/null; tar -C $d -czf " + store + release + ".tar.gz " + release + "; rm -rf $d"});
  ASSERT_EQ(built.status, 0) << built.output;
  const std::string before = installed();

  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes"});
  node_->sh("rm -rf " + store + release + "*");
  node_->sh(
      std::string("systemctl start kt-serverd kt-ipxe-serverd kt-console-serverd "
                  "kt-external-statsd kt-statsd kt-packaged kt-clientd") +
      kUntilServerdAnswers);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Could not upgrade server packages:\n"));
  EXPECT_THAT(result.output, HasSubstr("conflicts with file from package kestrune-2.24.05-12"));
  EXPECT_EQ(installed(), before);
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

TEST_F(ServerUpgrade, DaemonThatNeverBecomesActive) {
  // A drop-in that the upgrade's own systemd reload picks up: kt-packaged stays activating.
  node_->sh(
      "mkdir -p /etc/systemd/system/kt-packaged.service.d && printf '[Service]\\n"
      "Type=oneshot\\nExecStart=\\nExecStart=/bin/sleep infinity\\n' > "
      "/etc/systemd/system/kt-packaged.service.d/broken.conf");
  const auto result = node_->upgrade({"--server-only", "--skip-download", "--yes", "--force"});
  node_->sh(
      "rm -rf /etc/systemd/system/kt-packaged.service.d; systemctl daemon-reload; "
      "systemctl stop kt-packaged; systemctl reset-failed; "
      "systemctl start kt-packaged kt-clientd");
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Problem with starting daemon: kt-packaged"));
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

// On a 1.x release only the server is upgraded, without --server-only, and the remoted CA
// keys are made; a failing kt-sshkey is reported and the run goes on.
TEST(Release1xUpgrade, ServerOnlyAndCaKeys) {
  ServerNode node("1.23.10-4", "1x");
  node.sh(
      "echo 'KT_SSHKEY_STATUS=3; KT_SSHKEY_STDERR=\"no CA directory\"' > "
      "/etc/kestrune/kt-sshkey-double.env");
  const auto result = node.upgrade({"--skip-download", "--yes"});
  // The error text is kt-sshkey's standard error as it came, line end included.
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("Versions installed on server: 1.23.10-4\n"));
  EXPECT_THAT(result.output,
              HasSubstr("Generating kt-remoted CA keys...\n"
                        "Error running 'kt-sshkey --generate-remoted-ca': no CA directory\n\n"
                        "Detected upgrade from 1.x to 2.x, only server upgraded. Please re-run "
                        "upgrade tool again to upgrade rest of cluster.\nUpgrade complete!\n"));
  EXPECT_EQ(node.sh("cat /var/tmp/kt-sshkey.calls"), "--generate-remoted-ca\n");
  EXPECT_EQ(node.sh("cat /usr/libexec/kestrune/version"), std::string(kNew) + "\n");
}

}  // namespace
