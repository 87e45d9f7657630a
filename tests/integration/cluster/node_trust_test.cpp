// KT_WHOLE_PROGRAM_TEST
// What a compromised compute node may send back, and what a crash may leave behind, on a
// simulated cluster (tests/fixtures/cluster) of two nodes. node01 is compromised: its sshd
// runs every command through a script of the intruder's (ForceCommand), which answers the
// package query as /etc/kt-test/evil-mode says; node02 is sound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/cluster.hpp"
#include "fixtures/event_lines.hpp"
#include "kt/host/json.hpp"

namespace {

using kt::Json;
using ::testing::HasSubstr;
using ::testing::Not;

// The intruder's answers to the package query; anything else runs as asked (the push too).
constexpr const char* kEvil = R"SH(#!/bin/sh
case "$SSH_ORIGINAL_COMMAND" in
  *--packages*)
    case "$(cat /etc/kt-test/evil-mode)" in
      deep) python3 -c 'print("{\"kestrune\": " + "[" * 5000 + "]" * 5000 + "}")' ;;
      terminal) printf '\033[2J\033[HPassword for root@head: \033]0;owned\007\n\302\233H\tend\n'
                python3 -c 'print("{\"kestrune\": " + "[" * 5000 + "]" * 5000 + "}")' ;;
      long-line) head -c 200000 /dev/zero | tr '\0' x ;;
      flood) yes '{"kestrune": "2.24.01-3"}' | head -c 8000000 ;;
      *) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
    esac ;;
  *) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
)SH";

class NodeTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<kt::testing::Cluster>(
        kt::testing::ClusterOptions{.nodes = 2, .prefix = "ktt", .boot_args = {"--no-missing-node"}});
    cluster_->sh("node01", "cat >/etc/kt-test/evil.sh <<'EOF'\n" + std::string(kEvil) +
                               "EOF\nchmod 755 /etc/kt-test/evil.sh; echo deep >/etc/kt-test/evil-mode; "
                               "echo 'ForceCommand /etc/kt-test/evil.sh' >>/etc/kt-test/sshd_config; "
                               "systemctl restart kt-test-sshd.service");
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  static void evil_mode(const std::string& mode) { cluster_->sh("node01", "echo " + mode + " >/etc/kt-test/evil-mode"); }

  static inline std::unique_ptr<kt::testing::Cluster> cluster_;
};

// The answer of a node, whatever it is, costs that node its record and nothing more.
TEST_F(NodeTrust, HostileAnswerFailsOnlyItsNode) {
  struct Case {
    const char* mode;
    const char* record;  // in node01's error record
  };
  const Case cases[] = {
      {"deep", "Invalid package response from 'node01': {\"kestrune\": [[[["},
      {"long-line", "SSH Error - Output of node01 cut off: a line of more than 65536 bytes"},
      {"flood", "SSH Error - Output of node01 cut off: more than 4194304 bytes of output"},
  };
  for (const auto& c : cases) {
    evil_mode(c.mode);
    const auto run = cluster_->upgrade({"--json", "--skip-download", "--yes", "--dry-run"});
    ASSERT_EQ(run.status, 0) << c.mode << "\n" << run.output.substr(0, 4000);
    const auto events = kt::testing::events_of(run.output);
    const Json* report = kt::testing::last_with_stage(events, "server-dry-run-report");
    ASSERT_NE(report, nullptr) << c.mode;
    const Json& clients = (*report)["report"]["clients"];
    ASSERT_TRUE(clients["node01"].is_object()) << c.mode;
    EXPECT_THAT(clients["node01"].value("error", ""), HasSubstr(c.record)) << c.mode;
    EXPECT_EQ(clients["node02"]["kestrune"], "2.24.01-3") << c.mode;
    // Bounded: no node's record carries more than its output may hold.
    EXPECT_LT(clients["node01"].value("error", "").size(), std::size_t{4} << 20) << c.mode;
  }
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// In text mode a node cannot steer the administrator's terminal: no escape sequence, no
// C1 control reaches it, tabs stay.
TEST_F(NodeTrust, NodeLinesCannotSteerTheTerminal) {
  evil_mode("terminal");
  const auto run = cluster_->upgrade({"--debug", "--skip-download", "--yes", "--dry-run"});
  ASSERT_EQ(run.status, 0) << run.output.substr(0, 4000);
  EXPECT_THAT(run.output, HasSubstr("[node01]: ?[2J?[HPassword for root@head: ?]0;owned?\n"));
  EXPECT_THAT(run.output, HasSubstr("[node01]: ?H\tend\n"));
  EXPECT_EQ(run.output.find('\033'), std::string::npos);
  EXPECT_EQ(run.output.find('\007'), std::string::npos);
  EXPECT_EQ(run.output.find("\302\233"), std::string::npos);
  EXPECT_THAT(run.output, HasSubstr("- node02\n\tkestrune-client: Can upgrade from 2.24.01-3 to 2.24.05-12\n"));
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// A crash while the run holds the SSH password leaves no core file with it. The run waits at
// its confirmation, password in hand for the upgrade, and is killed with SIGABRT; without
// --password the same crash does leave a core file, so the check can see one.
TEST_F(NodeTrust, NoCoreDumpWhileThePasswordIsHeld) {
  const std::string pattern = cluster_->sh("head", "cat /proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern.front() == '|' || pattern.front() == '/') {
    GTEST_SKIP() << "core files do not go to the crashing program's folder here: " << pattern;
  }
  evil_mode("none");  // the intruder lets the query through
  const std::string password = cluster_->password();
  struct Case {
    bool with_password;
    bool core;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    const std::string dir = c.with_password ? "/root/kt-core-password" : "/root/kt-core-plain";
    std::string tool = std::string(kt::testing::Cluster::kTool) + " --skip-download";
    if (c.with_password) tool += " --password";
    const std::string script =
        "rm -rf " + dir + "; mkdir -p " + dir + "; cd " + dir + "; "
        "python3 '" + kt::testing::cluster_fixture("cluster/pty_run.py").string() + "' --timeout 120 "
        "--answer 'enter accepts)=' --secret \"Password for 'node[01-02]': =" + password + "\" -- "
        "sh -c 'echo $$ >/run/kt-core.pid; ulimit -c unlimited; exec \"$0\" \"$@\"' " + tool +
        " >/run/kt-core.out 2>&1 & runner=$!; "
        "for i in $(seq 1200); do grep -q 'Continue with upgrade' /run/kt-core.out && break; sleep 0.1; done; "
        "kill -ABRT $(cat /run/kt-core.pid); wait $runner; ls " + dir + " | grep -c '^core' || true";
    const std::string cores = cluster_->sh("head", script);
    const std::string output = cluster_->sh("head", "cat /run/kt-core.out");
    ASSERT_THAT(output, HasSubstr("Continue with upgrade? [y/n] ")) << output;
    EXPECT_EQ(cores, c.core ? "1\n" : "0\n") << (c.with_password ? "with" : "without") << " --password\n" << output;
    cluster_->sh("head", "rm -rf " + dir + " /run/kt-core.pid /run/kt-core.out /tmp/kt-upgrade-report-*.json");
  }
}

}  // namespace
