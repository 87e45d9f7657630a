// KT_WHOLE_PROGRAM_TEST
// What a local user of the server node must not be able to make a root run believe, on one
// simulated server node (tests/fixtures/server_node) with a real unprivileged account: a
// listener of theirs on kt-serverd's port while the daemon is down, and an upgrade report
// file of theirs given to --upgrade-only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/server_node.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Answers every POST as kt-serverd would, with a configuration no real daemon holds, and
// notes each request it gets in MARKER. SEAL: "plain", or the user whose `munge` seals.
constexpr const char* kImpostor = R"PY(
import http.server, json, os, pwd, subprocess, sys
port, seal, marker = int(sys.argv[1]), sys.argv[2], sys.argv[3]
answer = json.dumps({"validated": {"config": {"global": {"kt-serverd-node": "node.impostor"}},
                                   "impostor": True}}).encode()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(marker, "a") as notes:
            notes.write(self.path + "\n")
        body = answer
        if seal != "plain":
            command = ["munge"]
            if seal != pwd.getpwuid(os.getuid()).pw_name:
                command = ["setpriv", "--reuid=" + seal, "--regid=" + seal, "--clear-groups"] + command
            body = subprocess.run(command, input=answer, capture_output=True, check=True).stdout
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

// Polls the daemon's ping endpoint up to 100 times, 0.1 s apart, so for about ten seconds at most.
// curl -f counts an HTTP error as no answer, and the loop stops at the first success.
constexpr const char* kUntilServerdAnswers =
    "for i in $(seq 100); do curl -fs -o /dev/null http://127.0.0.1:13201/api/ping && break; sleep 0.1; done";

// One node serves both tests here. A test that stops kt-serverd or leaves files in /tmp starts the
// daemon again or removes them before it ends.
class ServerTrust : public ::testing::Test {
 protected:
  // Creates the node once for the suite. It adds ktuser, an ordinary account with a home, and
  // kestrune, a system account, then writes the listener script. The quoted 'EOF' keeps the shell
  // from expanding anything in the Python text. kImpostor ends in a line break, so the terminator
  // lands on a line of its own.
  static void SetUpTestSuite() {
    node_ = std::make_unique<kt::testing::ServerNode>(kt::testing::ServerNode::kOld, "trust");
    node_->sh("useradd --create-home ktuser; useradd --system kestrune; cat >/usr/local/bin/kt-impostor.py <<'EOF'\n" +
              std::string(kImpostor) + "EOF\n");
  }
  // Dropping the node ends the simulated server after the last test.
  static void TearDownTestSuite() { node_.reset(); }

  // What one run of the tool gave: its exit status, its standard output and error merged, and the
  // request paths the listener logged, one per line.
  struct Outcome {
    int status;
    std::string output;
    std::string requests;  // what the listener was asked
  };

  // Runs the tool with `args` while `listener` listens on kt-serverd's port.
  static Outcome with_listener(const std::string& listener, const std::string& seal, const std::string& args) {
    // The requests file is recreated and made writable by all, so the listener can append to it
    // whatever account it runs as. setpriv drops to the listener's uid and gid with no extra
    // groups, and cd / gives that process a directory it may enter. The tool starts only once a
    // TCP connect to 13201 succeeds (up to 100 tries, 0.1 s apart). Its status is saved before the
    // listener is killed and reaped, so the shell exits with the tool's status.
    const auto run = node_->run(
        {"sh", "-c",
         "rm -f /tmp/kt-impostor.requests; touch /tmp/kt-impostor.requests; chmod 666 /tmp/kt-impostor.requests; "
         "cd /; setpriv --reuid=" + listener + " --regid=" + listener + " --clear-groups /usr/bin/python3 "
         "/usr/local/bin/kt-impostor.py 13201 " + seal + " /tmp/kt-impostor.requests >/tmp/kt-impostor.log 2>&1 "
         "</dev/null & listening=$!; "
         "for i in $(seq 100); do /usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", 13201), 1)' "
         "2>/dev/null && break; sleep 0.1; done; '" + std::string(KT_UPGRADE_BIN) + "' " + args + " 2>&1; "
         "status=$?; kill $listening; wait $listening; exit $status"});
    // The file is read after the listener is gone, so it holds every request logged during this
    // run.
    return {run.status, run.output, node_->sh("cat /tmp/kt-impostor.requests")};
  }

  // Built in SetUpTestSuite and destroyed in TearDownTestSuite; both tests use it.
  static inline std::unique_ptr<kt::testing::ServerNode> node_;
};

TEST_F(ServerTrust, OnlyTheDaemonsOwnUserMayAnswerOnItsPort) {
  // Checked case by case, the table has the tool believe an answer only when the listener's
  // account is the unit's User= (root when unset). A sealed answer is believed only when the
  // sealing account is that user too.
  struct Case {
    const char* listener;   // the user who listens on kt-serverd's port
    const char* seal;       // "plain", or who seals the answers
    const char* unit_user;  // User= of the kt-serverd unit, empty for root
    bool believed;
    const char* reason;  // shown with --debug when not believed
  };
  // Each reason ends in "(uid " so the match does not depend on which uid useradd gave the
  // account. Row three is refused for its seal alone, since root, the unit's user, holds the port.
  const Case cases[] = {
      {"ktuser", "plain", "", false, "the port on this machine is held by ktuser (uid "},
      {"ktuser", "ktuser", "", false, "the port on this machine is held by ktuser (uid "},
      {"root", "ktuser", "", false, "the answer is sealed by ktuser (uid "},
      {"kestrune", "kestrune", "", false, "the port on this machine is held by kestrune (uid "},
      {"root", "plain", "", true, ""},
      {"kestrune", "kestrune", "kestrune", true, ""},
      {"kestrune", "plain", "kestrune", true, ""},
  };
  // The daemon stays stopped for every case so that port 13201 is free for the listener; it is
  // started again after the loop.
  node_->sh("systemctl stop kt-serverd");
  for (const auto& c : cases) {
    // Printed with each failed expectation to tell the cases apart, e.g. "root sealing ktuser,
    // unit user ''".
    const std::string label = std::string(c.listener) + " sealing " + c.seal + ", unit user '" + c.unit_user + "'";
    // The drop-in under /run changes only the unit's User=. The escaped line breaks reach printf
    // as backslash-n and become two lines, "[Service]" and "User=kestrune". With no unit user the
    // drop-in is removed. daemon-reload makes systemd read the unit again either way.
    node_->sh(std::string("mkdir -p /run/systemd/system/kt-serverd.service.d; ") +
              (*c.unit_user ? std::string("printf '[Service]\\nUser=") + c.unit_user +
                                  "\\n' >/run/systemd/system/kt-serverd.service.d/user.conf"
                            : std::string("rm -f /run/systemd/system/kt-serverd.service.d/user.conf")) +
              "; systemctl daemon-reload");
    // Each mode gets its own listener and a fresh requests file, so the JSON run's requests and
    // the debug run's requests are recorded apart.
    const auto json = with_listener(c.listener, c.seal, "--json --server-only --skip-download --yes --dry-run");
    const auto debug = with_listener(c.listener, c.seal, "--debug --server-only --skip-download --yes --dry-run");
    // A believed answer shows in the JSON output as the listener's marker, and the listener saw
    // exactly one POST, to /api/config.
    if (c.believed) {
      EXPECT_EQ(json.status, 0) << label << "\n" << json.output;
      EXPECT_THAT(json.output, HasSubstr("\"impostor\": true")) << label;
      EXPECT_EQ(json.requests, "/api/config\n") << label;
      EXPECT_EQ(debug.status, 0) << label << "\n" << debug.output;
      continue;
    }
    // A refusal ends the run with status 1 and the server-error event. It carries no part of the
    // listener's answer and stops before the dry-run report stage.
    EXPECT_EQ(json.status, 1) << label << "\n" << json.output;
    EXPECT_THAT(json.output, HasSubstr("{\"stage\": \"server-error\", \"stderr\": \"Cannot communicate with "
                                       "kt-serverd, check status of daemon\"}"))
        << label << "\n" << json.output;
    EXPECT_THAT(json.output, Not(HasSubstr("impostor"))) << label;
    EXPECT_THAT(json.output, Not(HasSubstr("\"stage\": \"server-dry-run-report\""))) << label;
    EXPECT_EQ(debug.status, 1) << label << "\n" << debug.output;
    // Only --debug adds the reason, after the same message followed by a colon and a line break.
    EXPECT_THAT(debug.output, HasSubstr("Cannot communicate with kt-serverd, check status of daemon:\n"))
        << label << "\n" << debug.output;
    EXPECT_THAT(debug.output, HasSubstr(c.reason)) << label << "\n" << debug.output;
    // A listener that is not the daemon's own user is not even asked.
    if (std::string(c.listener) != "root") {
      EXPECT_EQ(json.requests + debug.requests, "") << label;
    }
  }
  // Restores the unit as shipped and waits for the real daemon to answer before the final run.
  node_->sh(std::string("rm -f /run/systemd/system/kt-serverd.service.d/user.conf; systemctl daemon-reload; "
                        "systemctl start kt-serverd; ") + kUntilServerdAnswers);
  // The daemon itself (root's) is believed again.
  const auto real = node_->upgrade({"--server-only", "--skip-download", "--yes", "--dry-run"});
  EXPECT_EQ(real.status, 0) << real.output;
  // Removes any report files the dry runs left in /tmp.
  node_->sh("rm -f /tmp/kt-upgrade-report-*.json");
}

TEST_F(ServerTrust, ReportFileAnyoneCouldHaveWrittenIsRefused) {
  struct Case {
    const char* setup;  // makes /tmp/kt-report.json
    const char* refusal;  // empty: the report is read
  };
  // Each setup runs as root, so the file starts root-owned; only the changed owner, link or mode
  // sets a case apart. The last case, root-owned with mode 0600, is the only one read.
  const Case cases[] = {
      {"echo '{\"_meta\": {}}' >/tmp/kt-report.json; chown ktuser /tmp/kt-report.json",
       "Refusing report file /tmp/kt-report.json: it is owned by ktuser (uid "},
      {"echo '{\"_meta\": {}}' >/root/genuine.json; ln -s /root/genuine.json /tmp/kt-report.json",
       "Refusing report file /tmp/kt-report.json: it is a symbolic link"},
      {"echo '{\"_meta\": {}}' >/tmp/kt-report.json; chmod 0666 /tmp/kt-report.json",
       "Refusing report file /tmp/kt-report.json: it is writable by others (mode 0666)"},
      {"echo '{\"_meta\": {}}' >/tmp/kt-report.json; chmod 0620 /tmp/kt-report.json",
       "Refusing report file /tmp/kt-report.json: it is writable by its group (mode 0620)"},
      {"echo '{\"_meta\": {}}' >/tmp/kt-report.json; chmod 0600 /tmp/kt-report.json", ""},
  };
  for (const auto& c : cases) {
    // Both paths are removed first, so no case sees the previous case's file or link target.
    node_->sh(std::string("rm -f /tmp/kt-report.json /root/genuine.json; ") + c.setup);
    const auto run = node_->upgrade({"--server-only", "--upgrade-only", "/tmp/kt-report.json"});
    // test -e follows a symbolic link, so the symlink case reads "kept" while its target in /root
    // exists.
    const std::string left = node_->sh("test -e /tmp/kt-report.json && echo kept || echo deleted");
    // A refused file is left where it was, and the run never reaches "Nothing to upgrade". An
    // accepted one, whose _meta is empty, yields "Nothing to upgrade" and is deleted.
    if (*c.refusal) {
      EXPECT_EQ(run.status, 1) << c.setup << "\n" << run.output;
      EXPECT_THAT(run.output, HasSubstr(c.refusal)) << run.output;
      EXPECT_THAT(run.output, Not(HasSubstr("Nothing to upgrade"))) << c.setup;
      EXPECT_EQ(left, "kept\n") << c.setup;
    } else {
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_THAT(run.output, HasSubstr("Nothing to upgrade")) << run.output;
      EXPECT_EQ(left, "deleted\n");
    }
  }
  // In JSON mode the refusal is the systemic-error event.
  node_->sh("echo '{\"_meta\": {}}' >/tmp/kt-report.json; chown ktuser /tmp/kt-report.json");
  // The same ownership refusal as the first case, now through --json.
  const auto json = node_->upgrade({"--json", "--server-only", "--upgrade-only", "/tmp/kt-report.json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_THAT(json.output, HasSubstr("\"stage\": \"systemic-error\""));
  EXPECT_THAT(json.output, HasSubstr("Refusing report file /tmp/kt-report.json: it is owned by ktuser"));
  // Leaves /tmp and /root without the files this test made.
  node_->sh("rm -f /tmp/kt-report.json /root/genuine.json");
}

}  // namespace
