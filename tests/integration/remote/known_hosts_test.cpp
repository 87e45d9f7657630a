// Host-key checking against known_hosts lines in the forms OpenSSH writes and reads: hashed
// names (HashKnownHosts yes, ssh-keygen -H), wildcard and negated patterns, "[host]:port"
// entries for a server on another port, and a changed key among several lines (real OpenSSH servers of
// tests/fixtures/sshd, listening on ports 22 and 2200).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/sshd/sshd_hosts.hpp"
#include "fixtures/temp_dir.hpp"
#include "kt/remote/ssh.hpp"

namespace {

using kt::KTSSHClient;
using kt::testing::KnownHostsOverride;
using kt::testing::SshdHosts;

// Port of the second listener each host's sshd has. Cases using it are looked up through
// "[host]:port" names, and plain names no longer match them.
constexpr int kOtherPort = 2200;

// Three sshd hosts are shared by every case of the suite. They are created once in SetUpTestSuite
// and destroyed with the reset in TearDownTestSuite.
class KnownHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hosts_ = std::make_unique<SshdHosts>(3); }
  static void TearDownTestSuite() { hosts_.reset(); }

  // "ssh-ed25519 AAAA..." of host i's key.
  static std::string key_of(int i) {
    // The public key file of host i lies in the fixture's state directory under "host<i>". Its
    // line ends with a comment after the last space.
    const auto line = kt::testing::read_text(hosts_->state() / ("host" + std::to_string(i)) / "ssh_host_ed25519_key.pub");
    // Cutting at the last space keeps the type and base64 blob, so "ssh-ed25519 AAAA... root@x"
    // gives "ssh-ed25519 AAAA...". This is the form a known_hosts line needs after its names.
    return line.substr(0, line.rfind(' '));
  }
  // The lines as `ssh-keygen -H` rewrites them: every name hashed.
  static std::string hashed(const std::string& lines) {
    // A temporary directory for each call, gone when the function returns.
    kt::testing::TempDir dir("kt-known-hosts");
    const auto file = dir.path() / "known_hosts";
    // The temporary ofstream is flushed and closed at the end of this statement, before ssh-keygen
    // reads the file.
    std::ofstream(file) << lines;
    kt::testing::run_or_throw("ssh-keygen -q -H -f " + file.string() + " >/dev/null 2>&1");
    const auto text = kt::testing::read_text(file);
    // A hashed line starts with "|1|". Throwing here keeps a do-nothing ssh-keygen from turning
    // the hashed cases into plain-name cases that pass anyway. Only the start of the first line is
    // checked.
    if (text.find("|1|") != 0) throw std::runtime_error("ssh-keygen -H left " + text);
    return text;
  }

  // Static so all cases of the suite reuse the same running servers. It is defined out of class
  // just below.
  static std::unique_ptr<SshdHosts> hosts_;
};
std::unique_ptr<SshdHosts> KnownHosts::hosts_;

TEST_F(KnownHosts, OpenSshLineFormsDecideAsOpenSshDoes) {
  // h is host 2. own is its real key and other is host 1's key, which host 2 never offers. The
  // wildcard cases expect h to fall under 127.0.1.* and 127.0.?.2 and not under 127.0.2.*.
  const std::string h = SshdHosts::address(2);
  const std::string own = key_of(2), other = key_of(1);
  const std::string at_port = "[" + h + "]:" + std::to_string(kOtherPort);
  // Expected when no line names the host at all, including when the only name that would match is
  // negated.
  const std::string unknown = "Failed to connect to " + h + ": Server '" + h + "' not found in known_hosts";
  // Expected when a line names the host but with a key the server does not have.
  const std::string changed = "Failed to connect to " + h + ": Host key for server '" + h + "' does not match";
  struct Case {
    std::string name;
    int port;
    std::string known_hosts;
    std::string error;  // empty: the command runs
  };
  const std::vector<Case> cases{
      {"hashed name", 22, hashed(h + " " + own + "\n"), ""},
      {"hashed name, another key", 22, hashed(h + " " + other + "\n"), changed},
      {"hashed name of another host", 22, hashed(SshdHosts::address(1) + " " + own + "\n"), unknown},
      {"hashed lines of several hosts", 22,
       hashed(SshdHosts::address(1) + " " + other + "\n" + h + " " + own + "\n" + SshdHosts::address(3) + " " + key_of(3) + "\n"),
       ""},
      {"wildcard *", 22, "127.0.1.* " + own + "\n", ""},
      {"wildcard ?", 22, "127.0.?.2 " + own + "\n", ""},
      {"wildcard, another key", 22, "127.0.1.* " + other + "\n", changed},
      {"wildcard that names other hosts", 22, "127.0.2.* " + own + "\n", unknown},
      {"negated name among patterns", 22, "!" + h + ",127.0.1.* " + own + "\n", unknown},
      {"negated name, another key", 22, "127.0.1.*,!" + h + " " + other + "\n", unknown},
      {"negated wildcard", 22, "!127.0.1.?,127.0.* " + own + "\n", unknown},
      {"negated name alone", 22, "!" + h + " " + own + "\n", unknown},
      {"negated name of another host", 22, "!" + SshdHosts::address(1) + ",127.0.1.* " + own + "\n", ""},
      {"negated [host]:port entry", kOtherPort, "!" + at_port + ",[127.0.1.*]:" + std::to_string(kOtherPort) + " " + own + "\n", unknown},
      {"negated [host]:port entry of port 22", 22, "!" + at_port + ",127.0.1.* " + own + "\n", ""},
      {"[host]:port entry, port 22", 22, at_port + " " + own + "\n", unknown},
      {"[host]:port entry", kOtherPort, at_port + " " + own + "\n", ""},
      {"[host]:port entry hashed", kOtherPort, hashed(at_port + " " + own + "\n"), ""},
      {"[host]:port entry, another key", kOtherPort, at_port + " " + other + "\n", changed},
      {"[host]:port entry of another port", kOtherPort, "[" + h + "]:2201 " + own + "\n", unknown},
      {"plain name for another port", kOtherPort, h + " " + own + "\n", unknown},
      {"[wildcard]:port entry", kOtherPort, "[127.0.1.*]:" + std::to_string(kOtherPort) + " " + own + "\n", ""},
      {"changed key among several lines", 22,
       "# the cluster\n" + SshdHosts::address(1) + " " + other + "\n" + "node-a,10.0.0.1 " + own + "\n" + h + " " + other +
           "\n" + SshdHosts::address(3) + " " + key_of(3) + "\n",
       changed},
      {"changed key beside the right one", 22, h + " " + other + "\n" + h + "," + SshdHosts::address(3) + " " + own + "\n", ""},
  };
  // A new client for each case, so no host key accepted in one case carries into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the case's lines in place of the fixture's known_hosts file while `known` is in scope.
    KnownHostsOverride known(hosts_->known_hosts(), c.known_hosts);
    KTSSHClient client(h, {.port = c.port});
    // sshd sets SSH_CONNECTION to "client-address client-port server-address server-port", so the
    // last field shows which listener answered.
    const bool ran = client.run_command("echo $SSH_CONNECTION");
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first failing case, and the client's errors are
      // printed with it.
      ASSERT_TRUE(ran) << ::testing::PrintToString(client.errors);
      ASSERT_EQ(client.stdout.size(), 1u);
      // The server answered on the port asked for.
      EXPECT_EQ(client.stdout[0].substr(client.stdout[0].rfind(' ') + 1), std::to_string(c.port));
    } else {
      EXPECT_FALSE(ran);
      // The failure must come as exactly one message, with nothing else logged.
      EXPECT_EQ(client.errors, std::vector<std::string>{c.error});
      EXPECT_TRUE(client.stdout.empty());
    }
  }
}

}  // namespace
