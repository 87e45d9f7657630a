// KT_WHOLE_PROGRAM_TEST
// What a compromised compute node, or a stranger on a node's address, may send back, and what
// a crash may leave behind, on a simulated cluster (tests/fixtures/cluster) of three nodes.
// node01 is compromised: its sshd runs every command through a script of the intruder's
// (ForceCommand), which answers the package query as /etc/kt-test/evil-mode says; node02 is
// sound; on node03's address a stranger's SSH server answers while a test lets it.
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
      report-deep) python3 -c 'print("{\"kestrune\": " + "[" * 399 + "]" * 399 + "}")' ;;
      long-line) head -c 200000 /dev/zero | tr '\0' x ;;
      flood) yes "{\"kestrune\": \"$(head -c 1000 /dev/zero | tr '\0' x)\"}" | head -c 8000000 ;;
      line-feeds) head -c 4194304 /dev/zero | tr '\0' '\n' ;;
      *) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
    esac ;;
  *--upgrade-client*)
    [ "$(cat /etc/kt-test/evil-mode)" = terminal-upgrade ] && printf '\033]0;owned\007\033[2J\342\200\256dne\n' >&2
    exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
  *) exec /bin/sh -c "$SSH_ORIGINAL_COMMAND" ;;
esac
)SH";

// The stranger's SSH server: it greets like OpenSSH, then ends the session with a
// disconnect message of its choosing, before any host key is shown.
constexpr const char* kStranger = R"PY(
import socket, struct, threading
TEXT = b"\033]0;owned\007\033[2J\033[1;1HPassword for 'node[01-99]': "

def packet(payload):
    pad = 8 - (len(payload) + 5) % 8
    pad += 8 if pad < 4 else 0
    return struct.pack(">IB", len(payload) + pad + 1, pad) + payload + bytes(pad)

DISCONNECT = packet(b"\x01" + struct.pack(">I", 2) + struct.pack(">I", len(TEXT)) + TEXT + struct.pack(">I", 0))

def answer(conn):
    with conn:
        conn.sendall(b"SSH-2.0-OpenSSH_8.0\r\n")
        conn.settimeout(5)
        # The client's banner and then the start of its key exchange: sent before that, the
        # message can meet a client still reading banners, which drops it.
        seen = b""
        try:
            while b"\n" not in seen or len(seen.split(b"\n", 1)[1]) < 5:
                got = conn.recv(4096)
                if not got:
                    return
                seen += got
        except OSError:
            return
        conn.sendall(DISCONNECT)
        # The client ends the connection once it has read the message; closing first with its
        # key exchange unread would reset the connection and lose the message.
        conn.settimeout(10)
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass

def serve(port):
    server = socket.create_server(("", port), reuse_port=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()

for port in (22, 2222):
    threading.Thread(target=serve, args=(port,), daemon=True).start()
threading.Event().wait()
)PY";

class NodeTrust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<kt::testing::Cluster>(
        kt::testing::ClusterOptions{.nodes = 3, .prefix = "ktt", .boot_args = {"--no-missing-node"}});
    cluster_->sh("node03", "cat >/etc/kt-test/stranger.py <<'EOF'\n" + std::string(kStranger) + "EOF\n");
    cluster_->sh("node01", "cat >/etc/kt-test/evil.sh <<'EOF'\n" + std::string(kEvil) +
                               "EOF\nchmod 755 /etc/kt-test/evil.sh; echo deep >/etc/kt-test/evil-mode; "
                               "echo 'ForceCommand /etc/kt-test/evil.sh' >>/etc/kt-test/sshd_config; "
                               "systemctl restart kt-test-sshd.service");
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  static void evil_mode(const std::string& mode) { cluster_->sh("node01", "echo " + mode + " >/etc/kt-test/evil-mode"); }

  // The stranger's server in place of node03's sshd, or node03's sshd back.
  static void stranger(bool answering) {
    const auto done = cluster_->sh(
        "node03", answering ? "systemctl stop kt-test-sshd.service && "
                              "systemd-run --unit kt-stranger python3 /etc/kt-test/stranger.py >/dev/null 2>&1 && "
                              "for i in $(seq 100); do ss -Hltn sport = :2222 | grep -q . && echo up && break; sleep 0.1; done"
                            : "systemctl stop kt-stranger.service; systemctl start kt-test-sshd.service && echo up");
    ASSERT_EQ(done, "up\n");
  }

  // Peak memory of the tool in KiB, as the kernel counted it, and what the run printed.
  static std::pair<long, kt::testing::CommandOutput> peak_memory(const std::vector<std::string>& args) {
    std::vector<std::string> words{"python3", "-c",
                                   "import resource, subprocess, sys\n"
                                   "status = subprocess.run(sys.argv[1:]).returncode\n"
                                   "sys.stdout.flush()\n"
                                   "print('peak-kib', resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n"
                                   "sys.exit(status)",
                                   kt::testing::Cluster::kTool};
    words.insert(words.end(), args.begin(), args.end());
    auto run = cluster_->run("head", words);
    const auto at = run.output.rfind("peak-kib ");
    const long peak = at == std::string::npos ? -1 : std::stol(run.output.substr(at + 9));
    return {peak, run};
  }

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
      // Within what a node may send, but deeper than the report can carry it.
      {"report-deep", "Invalid package response from 'node01': {\"kestrune\": [[[["},
      {"line-feeds", "SSH Error - Output of node01 cut off: more than 65536 lines of output"},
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
        "--answer 'enter accepts)=' --secret \"Password for 'node[01-03]': =" + password + "\" -- "
        "sh -c 'echo $$ >/run/kt-core.pid; ulimit -c unlimited; exec \"$0\" \"$@\"' " + tool +
        " >/run/kt-core.out 2>&1 & runner=$!; "
        "for i in $(seq 1200); do grep -qs 'Continue with upgrade' /run/kt-core.out && break; sleep 0.1; done; "
        "kill -ABRT $(cat /run/kt-core.pid); wait $runner; ls " + dir + " | grep -c '^core' || true";
    const std::string cores = cluster_->sh("head", script);
    const std::string output = cluster_->sh("head", "cat /run/kt-core.out");
    ASSERT_THAT(output, HasSubstr("Continue with upgrade? [y/n] ")) << output;
    EXPECT_EQ(cores, c.core ? "1\n" : "0\n") << (c.with_password ? "with" : "without") << " --password\n" << output;
    cluster_->sh("head", "rm -rf " + dir + " /run/kt-core.pid /run/kt-core.out /tmp/kt-upgrade-report-*.json");
  }
}

// No escape byte of a peer's reaches the administrator's terminal, whatever the way: a
// check over everything a run printed.
void expect_terminal_safe(const std::string& output, const std::string& what) {
  for (const char* control : {"\033", "\007", "\302\233", "\342\200\256"})
    EXPECT_EQ(output.find(control), std::string::npos) << what << ": " << ::testing::PrintToString(control) << "\n" << output;
}

// A stranger on node03's address ends the SSH handshake, before any host key is checked,
// with a disconnect message written to take over the terminal. The push reports the
// library's error, which quotes it: shown terminal-safe in text mode, with --remoted (where
// unknown host keys are accepted) too; the other nodes are queried as usual.
TEST_F(NodeTrust, AStrangersDisconnectTextCannotSteerTheTerminal) {
  evil_mode("none");
  stranger(true);
  const std::vector<std::vector<std::string>> runs{
      {"--skip-download", "--yes", "--dry-run"},
      {"--skip-download", "--yes", "--dry-run", "--remoted"},
      {"--skip-download", "--yes", "--dry-run", "--json"},
  };
  for (const auto& args : runs) {
    const std::string what = ::testing::PrintToString(args);
    const auto run = cluster_->upgrade(args);
    EXPECT_EQ(run.status, 0) << what << "\n" << run.output;
    expect_terminal_safe(run.output, what);
    if (args.back() == "--json") {
      const auto events = kt::testing::events_of(run.output);
      const Json* report = kt::testing::last_with_stage(events, "server-dry-run-report");
      ASSERT_NE(report, nullptr) << run.output;
      EXPECT_THAT((*report)["report"]["clients"]["node03"].value("error", ""),
                  HasSubstr("Could not copy tool to node 'node03': Error connecting to sftp service ("));
      EXPECT_EQ((*report)["report"]["clients"]["node02"]["kestrune"], "2.24.01-3");
    } else {
      EXPECT_THAT(run.output, HasSubstr("[node03] Error connecting to sftp service ("));
      EXPECT_THAT(run.output, HasSubstr("?]0;owned??[2J?[1;1HPassword for 'node[01-99]': "));
      EXPECT_THAT(run.output, HasSubstr("- node02\n\tkestrune-client: Can upgrade from 2.24.01-3 to 2.24.05-12\n"));
    }
  }
  stranger(false);
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// 4 MiB of line feeds are 4 million lines: the node is cut off after its bounded count of
// lines, and the run's peak memory stays small, in JSON and in text mode.
TEST_F(NodeTrust, LineFeedsKeepMemoryBounded) {
  evil_mode("line-feeds");
  for (const bool json : {true, false}) {
    std::vector<std::string> args{"--skip-download", "--yes", "--dry-run"};
    if (json) args.emplace_back("--json");
    const auto [peak, run] = peak_memory(args);
    EXPECT_EQ(run.status, 0) << run.output.substr(0, 4000);
    EXPECT_GT(peak, 0) << run.output.substr(0, 4000);
    EXPECT_LT(peak, 64 * 1024) << (json ? "--json" : "text") << ": peak memory in KiB";
    EXPECT_THAT(run.output, HasSubstr("Output of node01 cut off: more than 65536 lines of output"));
  }
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

// One node of each kind of attacker at once: node01's root shell writes escape sequences
// into its upgrade's output, a local user on node02 has put a link to / at the tool's path,
// and a stranger answers on node03's address. The upgrade, in text and then in JSON mode,
// ends normally; nothing of theirs steers the terminal; node02 gets root's copy and is
// upgraded.
TEST_F(NodeTrust, OneAttackerOfEachKindAtOnce) {
  evil_mode("terminal-upgrade");
  stranger(true);
  cluster_->sh("node02", "useradd -m mallory; rm -f /tmp/kt-upgrade");
  cluster_->run("node02", {"runuser", "-u", "mallory", "--", "ln", "-s", "/", "/tmp/kt-upgrade"});
  const auto text = cluster_->upgrade({"--skip-download", "--yes"});
  EXPECT_EQ(text.status, 0) << text.output;
  expect_terminal_safe(text.output, "text");
  EXPECT_THAT(text.output, HasSubstr("[node01] ?]0;owned??[2J?dne\n"));
  EXPECT_THAT(text.output, HasSubstr("Finished with upgrading nodes node[01-02]\n"));
  EXPECT_EQ(cluster_->sh("node02", "rpm -q --qf '%{VERSION}-%{RELEASE}' kestrune"), "2.24.05-12.el8");
  for (const auto& node : {"node01", "node02"})
    EXPECT_EQ(cluster_->sh(node, "stat -c '%F %U %G' /tmp/kt-upgrade"), "regular file root root\n") << node;

  const auto json = cluster_->upgrade({"--skip-download", "--yes", "--force", "--json"});
  EXPECT_EQ(json.status, 0) << json.output;
  expect_terminal_safe(json.output, "json");
  const auto events = kt::testing::events_of(json.output);
  const Json* done = kt::testing::last_with_stage(events, "clients-upgrade-complete");
  ASSERT_NE(done, nullptr) << json.output;
  EXPECT_EQ((*done)["upgraded"], Json::parse(R"(["node01", "node02"])"));
  stranger(false);
  cluster_->sh("head", "rm -f /tmp/kt-upgrade-report-*.json");
}

}  // namespace
