// KTSSHClient against real OpenSSH servers (tests/fixtures/sshd).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/sshd/sshd_hosts.hpp"
#include "kt/host/fd.hpp"
#include "kt/host/progress.hpp"
#include "kt/remote/ssh.hpp"

namespace fs = std::filesystem;
using kt::KTSSHClient;
using kt::testing::KnownHostsOverride;
using kt::testing::SshdHosts;
using kt::testing::open_sockets;

namespace {

// Host 1 and 2 serve most tests; 3 drops packets; 4 is killed mid-command.
constexpr int kDropped = 3;
constexpr int kKilled = 4;
// Used wherever an immediate refusal is wanted: the connect case and the failing `start_scp` both
// expect the text "Connection refused", with no wait for a time limit.
const std::string kClosedPort = "127.0.1.200";  // no server behind it

// Records every callback as one string, in call order, so a test can compare the whole sequence at
// once, headers and output lines interleaved.
struct Seen {
  std::vector<std::string> events;
  // The lambdas capture `this`, so a Seen must outlive every `run_command` that is given its
  // callbacks.
  KTSSHClient::HeaderCallback header() {
    return [this](KTSSHClient& c) { events.push_back("header " + c.host); };
  }
  KTSSHClient::OutputCallback output() {
    // Each entry is the stream name, a space and the line, for example "stdout a" or "stderr
    // warn".
    return [this](KTSSHClient&, std::string_view stream, std::string_view line) {
      events.push_back(std::string(stream) + " " + std::string(line));
    };
  }
};

// Elapsed time since `start`, in seconds as a double, so the time-limit cases can compare against
// fractional limits such as 1.5.
double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// All tests share one set of servers, started once for the suite rather than per test, so tests
// must leave known_hosts, HOME and the agent as they found them.
class SshClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Four hosts; index 3 is set to drop packets before any test runs, so connecting to it can
    // only end by the client's time limit.
    hosts_ = std::make_unique<SshdHosts>(4);
    hosts_->drop({kDropped});
  }
  static void TearDownTestSuite() { hosts_.reset(); }

  static std::string host(int i) { return SshdHosts::address(i); }
  static std::unique_ptr<SshdHosts> hosts_;
};
std::unique_ptr<SshdHosts> SshClient::hosts_;

// The command mixes CRLF, LF, a bare CR and an unterminated tail, and writes to stderr between
// stdout lines.
TEST_F(SshClient, CollectingModeSplitsLinesAndCallsBackStdoutBeforeStderr) {
  KTSSHClient client(host(1));
  Seen seen;
  ASSERT_TRUE(
      client.run_command("printf 'a\\r\\nb\\n'; echo warn >&2; printf 'c\\rd'; exit 3",
                         {.header_callback = seen.header(), .output_callback = seen.output()}));
  // "c\rd" splits at the bare CR, and the final "d" is kept although no newline follows it.
  EXPECT_EQ(client.stdout, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(client.stderr, (std::vector<std::string>{"warn"}));
  EXPECT_EQ(client.exit_code, 3);
  EXPECT_TRUE(client.errors.empty());
  // In collecting mode the callbacks run after the output is gathered: one header, then all stdout
  // lines, then all stderr lines, so "warn" comes last even though it was printed before "c".
  EXPECT_EQ(seen.events, (std::vector<std::string>{"header " + host(1), "stdout a", "stdout b", "stdout c",
                                                   "stdout d", "stderr warn"}));
  EXPECT_EQ(client.last_command, "printf 'a\\r\\nb\\n'; echo warn >&2; printf 'c\\rd'; exit 3");
}

// sshd sends the exit status when the shell ends, which may be before the last output:
// here a background writer still holds the output open.
TEST_F(SshClient, OutputAfterTheExitStatusIsKept) {
  // Both modes must keep output that arrives after the status; `realtime` is streamed into the
  // failure message to tell the two runs apart.
  for (const bool realtime : {false, true}) {
    KTSSHClient client(host(1));
    Seen seen;
    ASSERT_TRUE(client.run_command("(sleep 0.5; echo late; echo late-err >&2) & echo early; exit 4",
                                   {.realtime = realtime,
                                    .header_callback = seen.header(),
                                    .output_callback = seen.output()}));
    EXPECT_EQ(client.stdout, (std::vector<std::string>{"early", "late"})) << realtime;
    EXPECT_EQ(client.stderr, (std::vector<std::string>{"late-err"})) << realtime;
    EXPECT_EQ(client.exit_code, 4) << realtime;
  }
}

TEST_F(SshClient, CallbacksByModeAndOutput) {
  struct Case {
    std::string command;
    bool realtime;
    std::vector<std::string> events;
  };
  // The first case shows that a run with no output gives no header at all; the third, in realtime
  // mode, gives no header either and reports lines in arrival order, the sleeps keeping the two
  // streams from racing.
  const std::vector<Case> cases{
      {"exit 0", false, {}},
      {"echo only-err >&2", false, {"header " + host(2), "stderr only-err"}},
      {"echo one; sleep 0.2; echo two >&2; sleep 0.2; echo three", true,
       {"stdout one", "stderr two", "stdout three"}},
  };
  for (const auto& c : cases) {
    KTSSHClient client(host(2));
    Seen seen;
    ASSERT_TRUE(client.run_command(c.command, {.realtime = c.realtime,
                                               .header_callback = seen.header(),
                                               .output_callback = seen.output()}))
        << c.command;
    EXPECT_EQ(seen.events, c.events) << c.command;
    // Every case here ends with status 0, including the one that writes only to stderr.
    EXPECT_EQ(client.exit_code, 0);
  }
}

// 30000 lines are enough to arrive in several pieces, so a line may be cut between pieces; each
// callback must still get one whole line.
TEST_F(SshClient, StreamingJoinsLinesAcrossPiecesAndKeepsAllOutput) {
  KTSSHClient client(host(1));
  std::vector<std::string> streamed;
  ASSERT_TRUE(client.run_command(
      "seq 1 30000; printf tail",
      {.realtime = true,
       .output_callback = [&](KTSSHClient&, std::string_view, std::string_view line) {
         streamed.emplace_back(line);
       }}));
  // 30000 numbers plus the unterminated "tail" make 30001 callbacks.
  ASSERT_EQ(streamed.size(), 30001u);
  for (int i = 0; i < 30000; ++i) ASSERT_EQ(streamed[i], std::to_string(i + 1));
  EXPECT_EQ(streamed.back(), "tail");
  // Realtime mode still collects into `stdout`, and it matches what was streamed.
  EXPECT_EQ(client.stdout, streamed);
}

TEST_F(SshClient, CompressedConnectionCarriesOutput) {
  KTSSHClient client(host(1), {.compress = true});
  ASSERT_TRUE(client.run_command("seq 1 5000 | tail -1"));
  EXPECT_EQ(client.stdout, std::vector<std::string>{"5000"});
  EXPECT_FALSE(client.ssh);  // the connection is closed once the status has arrived
}

// 6000000 bytes folded at 100 columns make exactly 60000 lines of 100 'x'.
TEST_F(SshClient, MegabytesOfOutputArriveWhole) {
  KTSSHClient client(host(2));
  ASSERT_TRUE(client.run_command("head -c 6000000 /dev/zero | tr '\\0' x | fold -w 100"));
  ASSERT_EQ(client.stdout.size(), 60000u);
  EXPECT_EQ(client.stdout.front(), std::string(100, 'x'));
  EXPECT_EQ(client.stdout.back(), std::string(100, 'x'));
}

// The command writes two bytes that are not valid UTF-8 between "ok" and "-", followed by a valid
// three-byte sequence.
TEST_F(SshClient, InvalidUtf8IsDroppedUnlessRaw) {
  const std::string command = "printf 'ok\\377\\376-\\342\\202\\254\\n'";
  KTSSHClient text(host(1));
  ASSERT_TRUE(text.run_command(command));
  // In text mode the invalid bytes vanish and the valid sequence survives.
  EXPECT_EQ(text.stdout, (std::vector<std::string>{"ok-\u20ac"}));

  KTSSHClient raw(host(1));
  std::string pieces;
  ASSERT_TRUE(
      raw.run_command(command, {.realtime = true,
                                .output_callback = [&](KTSSHClient&, std::string_view,
                                                       std::string_view piece) { pieces += piece; },
                                .raw = true}));
  // In raw mode the callback gets the bytes untouched, newline included.
  EXPECT_EQ(pieces, "ok\xff\xfe-\xe2\x82\xac\n");
  // Collected raw lines keep the invalid bytes but lose the line break.
  EXPECT_EQ(raw.stdout, (std::vector<std::string>{"ok\xff\xfe-\xe2\x82\xac"}));
}

TEST_F(SshClient, StandardInputReachesTheCommand) {
  KTSSHClient small(host(1));
  // The input has no trailing newline, yet both words come back as lines.
  ASSERT_TRUE(small.run_command("cat", {.stdin = "hello\nworld"}));
  EXPECT_EQ(small.stdout, (std::vector<std::string>{"hello", "world"}));

  KTSSHClient large(host(1));
  // 3 << 20 is 3145728 bytes, far larger than a single write, so the whole input must be fed
  // through.
  ASSERT_TRUE(large.run_command("wc -c", {.stdin = std::string(3 << 20, 'z')}));
  EXPECT_EQ(large.stdout, (std::vector<std::string>{std::to_string(3 << 20)}));
}

TEST_F(SshClient, EmptyInputLeavesTheInputSideOpen) {
  // read returns 1 at end of input and more than 128 when its time limit runs out.
  KTSSHClient empty(host(1));
  // With empty input nothing is sent and the input side stays open, so `read` runs out of time
  // instead of seeing end of input.
  ASSERT_TRUE(empty.run_command("read -t 1 line; echo $?", {.stdin = std::string()}));
  ASSERT_EQ(empty.stdout.size(), 1u);
  EXPECT_GT(std::stoi(empty.stdout[0]), 128);

  KTSSHClient given(host(1));
  // With "x" given, `read` reads it and then meets end of input, printing 1; `cat` then prints
  // nothing, which shows that the input side was closed after the data.
  ASSERT_TRUE(given.run_command("read -t 5 line; echo $?; cat", {.stdin = "x"}));
  EXPECT_EQ(given.stdout, (std::vector<std::string>{"1"}));
}

TEST_F(SshClient, HostKeyRule) {
  const std::string h = host(2);
  const std::string real = kt::testing::read_text(hosts_->known_hosts());
  const std::string other_key = kt::testing::read_text(hosts_->state() / "host1/ssh_host_ed25519_key.pub");
  // Pairs host 2's address with host 1's key type and key, cutting the trailing comment at the
  // last space, so the entry names the host but holds a different key.
  const std::string changed = h + " " + other_key.substr(0, other_key.rfind(' ')) + "\n";
  struct Case {
    std::string name;
    std::string known_hosts;
    bool ignore_host_key;
    std::string error;  // empty: the command runs
  };
  // `ignore_host_key` admits a host missing from known_hosts but never one whose listed key
  // differs.
  const std::vector<Case> cases{
      {"known", real, false, ""},
      {"unknown", "", false, "Failed to connect to " + h + ": Server '" + h + "' not found in known_hosts"},
      {"unknown but ignored", "", true, ""},
      {"changed", changed, false, "Failed to connect to " + h + ": Host key for server '" + h + "' does not match"},
      {"changed and ignored", changed, true, "Failed to connect to " + h + ": Host key for server '" + h + "' does not match"},
  };
  for (const auto& c : cases) {
    // Each iteration installs its own known_hosts contents through this object, which lives until
    // the iteration ends.
    KnownHostsOverride known(hosts_->known_hosts(), c.known_hosts);
    KTSSHClient client(h, {.ignore_host_key = c.ignore_host_key});
    const bool ran = client.run_command("echo ran");
    if (c.error.empty()) {
      EXPECT_TRUE(ran) << c.name;
      EXPECT_EQ(client.stdout, (std::vector<std::string>{"ran"})) << c.name;
    } else {
      EXPECT_FALSE(ran) << c.name;
      EXPECT_EQ(client.errors, (std::vector<std::string>{c.error})) << c.name;
      EXPECT_TRUE(client.stdout.empty()) << c.name;
    }
    // A failed connection leaves `exit_code` at 0.
    EXPECT_EQ(client.exit_code, 0) << c.name;
  }
}

// The user's known_hosts is emptied, so only the system-wide list can admit host 1.
TEST_F(SshClient, SystemWideKnownHostsListCounts) {
  // /etc/ssh is replaced only in a child's private mount namespace.
  const std::string listed = kt::testing::read_text(hosts_->known_hosts());
  KnownHostsOverride empty(hosts_->known_hosts(), "");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Only the child touches the mount namespace; it reports through its exit status, and `_exit`
  // keeps it from running the parent's test-framework teardown.
  if (child == 0) {
    // `/` is made recursively private before the tmpfs is mounted, so the tmpfs over /etc/ssh does
    // not propagate back to the parent's namespace; the calls short-circuit on the first failure.
    bool ok = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", "/etc/ssh", "tmpfs", 0, nullptr) == 0;
    if (ok) {
      std::ofstream("/etc/ssh/ssh_known_hosts") << listed;
      KTSSHClient client(SshdHosts::address(1));
      ok = client.run_command("true");
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(SshClient, PasswordLogin) {
  // A home holding only known_hosts, so no key file of the user can be offered and the password is
  // the only credential.
  const fs::path bare_home = hosts_->state() / "bare-home";
  fs::create_directories(bare_home / ".ssh");
  fs::copy_file(hosts_->known_hosts(), bare_home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
  const std::string saved_home = std::getenv("HOME");
  ::setenv("HOME", bare_home.c_str(), 1);

  KTSSHClient right(host(1), {.username = "kttest", .password = kt::Secret(hosts_->password())});
  EXPECT_TRUE(right.run_command("id -un"));
  EXPECT_EQ(right.stdout, (std::vector<std::string>{"kttest"}));

  KTSSHClient wrong(host(1), {.username = "kttest", .password = kt::Secret("not-the-password")});
  EXPECT_FALSE(wrong.run_command("id -un"));
  EXPECT_EQ(wrong.errors, (std::vector<std::string>{"Authentication failed. Check SSH keys or use --password argument"}));

  // With neither a key nor a password the run fails with exactly one error.
  KTSSHClient none(host(1), {.username = "kttest"});
  EXPECT_FALSE(none.run_command("id -un"));
  EXPECT_EQ(none.errors.size(), 1u);
  ::setenv("HOME", saved_home.c_str(), 1);
  // No error message may reveal the password, whichever way the login went. HOME is already
  // restored before this check runs; the EXPECTs above do not return early, so the restore is
  // always reached.
  for (const auto& c : {&right, &wrong, &none})
    for (const auto& e : c->errors) EXPECT_EQ(e.find(hosts_->password()), std::string::npos);
}

TEST_F(SshClient, AgentLoginOnlyWhenAllowed) {
  // As in PasswordLogin, the home has no key files, so login to host 2 can only succeed through
  // the agent.
  const fs::path bare_home = hosts_->state() / "agent-home";
  fs::create_directories(bare_home / ".ssh");
  fs::copy_file(hosts_->known_hosts(), bare_home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
  const std::string saved_home = std::getenv("HOME");
  ::setenv("HOME", bare_home.c_str(), 1);
  hosts_->start_agent();

  KTSSHClient allowed(host(2));
  EXPECT_TRUE(allowed.run_command("echo via-agent"));
  EXPECT_EQ(allowed.stdout, (std::vector<std::string>{"via-agent"}));

  // The same agent is running, but with `allow_agent` false the client has nothing to offer;
  // without the option the agent is used.
  KTSSHClient refused(host(2), {.allow_agent = false});
  EXPECT_FALSE(refused.run_command("true"));
  EXPECT_EQ(refused.errors, (std::vector<std::string>{"Authentication failed. Check SSH keys or use --password argument"}));
  ::unsetenv("SSH_AUTH_SOCK");
  ::setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(SshClient, RemotedKeyIsTheOnlyCredentialAndAcceptsUnknownHosts) {
  // known_hosts is emptied, and yet the run below succeeds, because this key type accepts hosts it
  // does not know.
  KnownHostsOverride empty(hosts_->known_hosts(), "");
  auto with_cert = std::make_shared<kt::RemotedKey>();
  with_cert->username = "root";
  with_cert->pk = kt::load_private_key((hosts_->state() / "remoted_key").string());
  kt::attach_certificate(with_cert->pk, (hosts_->state() / "remoted_key-cert.pub").string());
  // The user's own key file is authorized too, but must not be offered.
  KTSSHClient client(host(1), {.kt_remoted_key = with_cert});
  ASSERT_TRUE(client.run_command("id -un")) << (client.errors.empty() ? "" : client.errors[0]);
  EXPECT_EQ(client.stdout, (std::vector<std::string>{"root"}));

  auto bare = std::make_shared<kt::RemotedKey>();
  bare->username = "root";
  bare->pk = kt::load_private_key((hosts_->state() / "remoted_key").string());
  // The same private key without its certificate is refused. Since the run fails, the client did
  // not fall back to any other credential.
  KTSSHClient refused(host(1), {.kt_remoted_key = bare});
  EXPECT_FALSE(refused.run_command("id -un"));
  EXPECT_EQ(refused.errors, (std::vector<std::string>{"Authentication failed. Check SSH keys or use --password argument"}));
}

TEST_F(SshClient, UnreachableHostsAreRecordedNotRaised) {
  // A server that accepts TCP connections and never says a word.
  kt::UniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
  const int on = 1;
  ::setsockopt(silent.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(22);
  ::inet_pton(AF_INET, "127.0.1.201", &address.sin_addr);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);

  // `limit`: the time limit that ends the attempt (none for a refusal); a loaded machine may
  // take three times as long and two seconds more.
  struct Case {
    std::string host;
    std::string error;
    double at_least, limit;
  };
  // Worked limits: refusal must take at most 0*3+2 = 2 s; the dropping host 1 to 5 s; the silent
  // server 1.5 to 6.5 s; the name lookup up to 32 s. The lookup error is checked only up to the
  // colon, since its detail text varies.
  const std::vector<Case> cases{
      {kClosedPort, "Failed to connect to " + kClosedPort + ": Connection refused", 0, 0},
      {host(kDropped), "Failed to connect to " + host(kDropped) + ": timed out", 1, 1},
      {"127.0.1.201", "Failed to connect to 127.0.1.201: timed out waiting for the server", 1.5, 1.5},
      {"no-such-host.invalid", "Failed to connect to no-such-host.invalid: ", 0, 10},
  };
  for (const auto& c : cases) {
    KTSSHClient client(c.host, {.timeout = 1, .handshake_timeout = 1.5});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.run_command("true")) << c.host;
    const double took = seconds(start);
    ASSERT_EQ(client.errors.size(), 1u) << c.host;
    // Errors are compared by prefix, so any extra detail after the expected text is allowed.
    EXPECT_EQ(client.errors[0].substr(0, c.error.size()), c.error) << c.host;
    EXPECT_EQ(client.exit_code, 0);
    EXPECT_GE(took, c.at_least) << c.host;
    EXPECT_LE(took, c.limit * 3 + 2) << c.host;
  }

  KTSSHClient debug(kClosedPort);
  EXPECT_FALSE(debug.run_command("true", {.debug = true}));
  ASSERT_EQ(debug.errors.size(), 1u);
  // With `debug` the message breaks the line right after the colon, and the detail follows on the
  // next lines.
  EXPECT_EQ(debug.errors[0].rfind("Failed to connect to " + kClosedPort + ":\n", 0), 0u) << debug.errors[0];
}

// The shell exits at once, so its status has come when the background writer's line arrives
// and the host goes: the status is kept, and the loss is an error all the same.
TEST_F(SshClient, AHostDroppingMidCommandIsAnError) {
  // Counted before the client exists, to check later that destroying it returns the socket count
  // to this value.
  const std::size_t before = open_sockets();
  // Held by pointer so the client can be destroyed in the middle of the test.
  auto owned = std::make_unique<KTSSHClient>(host(kKilled));
  KTSSHClient& client = *owned;
  std::vector<std::string> lines;
  // The output comes within the quiet time allowed after the exit status.
  ASSERT_TRUE(client.run_command(
      "(sleep 1; echo started; sleep 60) & exit 7",
      {.realtime = true,
       .output_callback = [&](KTSSHClient&, std::string_view, std::string_view line) {
         lines.emplace_back(line);
         // The host is killed from inside the callback on the first line, while the background
         // `sleep 60` still holds the session open.
         hosts_->kill_host(kKilled);
       }}));
  EXPECT_EQ(lines, (std::vector<std::string>{"started"}));
  EXPECT_EQ(client.exit_code, 7);
  ASSERT_EQ(client.errors.size(), 1u);
  EXPECT_EQ(client.errors[0].rfind("Connection to " + host(kKilled) + " lost", 0), 0u) << client.errors[0];

  // A lost connection is closed when its client goes, and only its own: a descriptor opened
  // since, perhaps under the number libssh gave up, stays open.
  kt::UniqueFd later(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  owned.reset();
  EXPECT_EQ(open_sockets(), before);
  // F_GETFD succeeds only on an open descriptor.
  EXPECT_GE(::fcntl(later.get(), F_GETFD), 0);
}

TEST_F(SshClient, ACommandKilledBySignalHasNoExitStatus) {
  KTSSHClient client(host(1));
  // `kill -9 $$` kills the remote shell itself; the run still counts as a success.
  ASSERT_TRUE(client.run_command("echo before; kill -9 $$"));
  EXPECT_EQ(client.stdout, (std::vector<std::string>{"before"}));
  // A signal death has no exit status, which shows as -1, and it is not an error.
  EXPECT_EQ(client.exit_code, -1);
  EXPECT_TRUE(client.errors.empty());
}

TEST_F(SshClient, EachRunConnectsAnewAndErrorsAccumulate) {
  KnownHostsOverride empty(hosts_->known_hosts(), "");
  KTSSHClient client(host(2));
  // The first run fails on the unknown host.
  EXPECT_FALSE(client.run_command("exit 4"));
  // Setting the member between runs takes effect, so each run must make a new connection and read
  // the option anew.
  client.ignore_host_key = true;
  EXPECT_TRUE(client.run_command("exit 5"));
  EXPECT_EQ(client.exit_code, 5);
  // The second run's success does not clear the first run's error.
  EXPECT_EQ(client.errors.size(), 1u);
}

TEST_F(SshClient, ScpCopiesFilesAndDirectoriesBothWays) {
  const fs::path local = hosts_->state() / "scp-local";
  const fs::path remote = hosts_->state() / "scp-remote";
  fs::create_directories(local / "tree/sub");
  fs::create_directories(remote);
  std::ofstream(local / "tree/one") << "first";
  std::ofstream(local / "tree/sub/two") << std::string(200000, 't');
  // The space in the source name and the apostrophe in the target name test quoting in both
  // directions.
  std::ofstream(local / "single file") << "single";

  KTSSHClient client(host(1));
  client.start_scp(false);
  client.put_scp({(local / "single file").string()}, (remote / "it's here").string());
  // The third argument copies the tree recursively into `remote`, giving remote/tree/...
  client.put_scp({(local / "tree").string()}, remote.string(), true);
  client.stop_scp();
  EXPECT_EQ(kt::testing::read_text(remote / "it's here"), "single");
  EXPECT_EQ(kt::testing::read_text(remote / "tree/one"), "first");
  EXPECT_EQ(kt::testing::read_text(remote / "tree/sub/two").size(), 200000u);

  const fs::path back = hosts_->state() / "scp-back";
  fs::create_directories(back);
  KTSSHClient fetch(host(1));
  fetch.start_scp(false);
  fetch.get_scp((remote / "tree").string(), back.string(), true);
  fetch.get_scp((remote / "it's here").string(), (back / "copy").string());
  EXPECT_EQ(kt::testing::read_text(back / "tree/sub/two"), std::string(200000, 't'));
  EXPECT_EQ(kt::testing::read_text(back / "copy"), "single");

  KTSSHClient refused(kClosedPort);
  try {
    // With no connection, `start_scp` throws, and the message wraps the list of recorded errors.
    refused.start_scp();
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failure in SSH connection ['Failed to connect to " + kClosedPort + ": Connection refused']");
  }
}

TEST_F(SshClient, ScpFetchDropsSetuidSetgidAndStickyBits) {
  const fs::path remote = hosts_->state() / "scp-special";
  const fs::path back = hosts_->state() / "scp-special-back";
  fs::create_directories(remote);
  fs::create_directories(back);
  const struct {
    const char* name;
    fs::perms remote_mode;
    fs::perms local_mode;
  } cases[] = {
      {"setuid", fs::perms(04755), fs::perms(0755)},
      {"setgid", fs::perms(02750), fs::perms(0750)},
      {"sticky", fs::perms(01644), fs::perms(0644)},
      {"all three", fs::perms(07777), fs::perms(0777)},
      {"plain", fs::perms(0640), fs::perms(0640)},
  };
  // Each fetched copy keeps its read, write and execute bits but loses 07000: for example 07777
  // arrives as 0777, and 0640 is unchanged.
  for (const auto& c : cases) {
    std::ofstream(remote / c.name) << c.name;
    fs::permissions(remote / c.name, c.remote_mode);
    KTSSHClient fetch(host(1));
    fetch.start_scp(false);
    fetch.get_scp((remote / c.name).string(), (back / c.name).string());
    EXPECT_EQ(kt::testing::read_text(back / c.name), c.name);
    EXPECT_EQ(fs::status(back / c.name).permissions(), c.local_mode) << c.name;
  }
}

TEST(ScpProgress, DisplayNames) {
  // Names are cut to their basename and padded to 15 characters; "ten_chars_" gets five spaces.
  EXPECT_EQ(kt::scp_display_name("/a/b/ten_chars_"), "ten_chars_     ");
  EXPECT_EQ(kt::scp_display_name("fifteen_chars__"), "fifteen_chars__");
  // A basename longer than 15 characters keeps its first 12 and ends in "...".
  EXPECT_EQ(kt::scp_display_name("dir/twenty_characters"), "twenty_chara...");
  // Characters, not bytes: an accented name is padded and cut whole.
  EXPECT_EQ(kt::scp_display_name("/d/r\u00e9sum\u00e9"), "r\u00e9sum\u00e9         ");
  // Sixteen é become twelve é and "...", each é counting as one character though it is two bytes.
  EXPECT_EQ(kt::scp_display_name("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9...");
  // A byte that is not valid UTF-8 counts as one character: four characters and eleven spaces.
  EXPECT_EQ(kt::scp_display_name("bad\xff"), "bad\xff           ");
}

TEST(ScpProgress, MissingValuesKeepTheCurrentBar) {
  // The host is never contacted; progress handling needs no connection.
  KTSSHClient client("unused");
  client.progress_scp({.filename = "file", .size = 100, .sent = 10});
  auto* bar = client.scp_pbar.get();
  ASSERT_NE(bar, nullptr);
  // This update has no size, so it is ignored: the bar stays the same object and the recorded sent
  // count stays 10.
  client.progress_scp({.filename = "file", .sent = 50});
  EXPECT_EQ(client.scp_pbar.get(), bar);
  EXPECT_EQ(client.scp_last_sent, 10);
  client.progress_scp({.filename = "file", .size = 100, .sent = 60});
  EXPECT_EQ(bar->done(), 60u);
  // A new file name replaces the bar and is recorded as the last file.
  client.progress_scp({.filename = "other", .size = 5, .sent = 0});
  EXPECT_NE(client.scp_pbar.get(), nullptr);
  EXPECT_EQ(client.scp_last_file, "other");
  // `stop_scp` releases the bar even though no transfer was started.
  client.stop_scp();
  EXPECT_EQ(client.scp_pbar, nullptr);
}

TEST(OutputLines, Splitting) {
  using V = std::vector<std::string>;
  // Empty input gives no lines at all, not one empty line.
  EXPECT_EQ(kt::split_output_lines(""), V{});
  EXPECT_EQ(kt::split_output_lines("a\r\nb"), (V{"a", "b"}));
  // A final newline adds no empty line, but "\n\n" in the middle does; a bare CR breaks a line
  // too.
  EXPECT_EQ(kt::split_output_lines("a\rb\n\nc\n"), (V{"a", "b", "", "c"}));
  // A lead byte followed by "(" and a truncated sequence at the end are both dropped, while the
  // valid sequence stays.
  EXPECT_EQ(kt::drop_invalid_utf8("a\xc3(b\xe2\x82\xac\xf0"), "a(b\u20ac");
}

namespace {

// Forks a child whose controlling terminal is a new pseudo-terminal; the parent gets the
// master side in `master`.
pid_t fork_on_pty(int& master) {
  int slave = -1;
  // Throws before forking if no pseudo-terminal can be had.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  const pid_t child = ::fork();
  // In the child: a new session, then the slave becomes its controlling terminal and its standard
  // descriptors. TIOCSCTTY works only after `setsid` has made the child a session leader.
  if (child == 0) {
    ::close(master);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    for (int fd : {0, 1, 2}) ::dup2(slave, fd);
    // Returns 0 in the child and the child's pid in the parent, like `fork`.
    return 0;
  }
  ::close(slave);
  return child;
}

// Runs `client.shell()` in a child whose terminal is a pseudo-terminal driven by `keys`;
// returns what the terminal showed and the child's exit status (the shell's status).
std::pair<std::string, int> shell_on_pty(const std::string& host, const std::vector<std::string>& keys,
                                         std::optional<char> local_key = {}, const fs::path& marker = {}) {
  int master = -1;
  const pid_t child = fork_on_pty(master);
  // The child exits with the shell's status, or 99 when `shell` gave none.
  if (child == 0) {
    KTSSHClient client(host);
    KTSSHClient::LocalCallback callback;
    // The callback runs in the child, so it reports through a file that the parent side can read
    // afterwards.
    if (local_key) callback = [&](const termios&, ssh_session) { std::ofstream(marker) << "called"; };
    const auto status = client.shell(local_key, callback);
    ::_exit(status ? *status : 99);
  }
  std::string screen;
  std::size_t next = 0;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Every 300 ms of quiet sends the next key; once all keys are sent, 10 s of quiet ends the
    // loop.
    if (::poll(&p, 1, next < keys.size() ? 300 : 10000) == 0) {
      if (next == keys.size()) break;
      const std::string& k = keys[next++];
      if (::write(master, k.data(), k.size()) < 0) break;
      continue;
    }
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // A read of 0 or less, such as when the child's side of the terminal has closed, ends the
    // loop.
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child that did not exit normally shows as -1.
  return {screen, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

// An own key file that needs a passphrase is passed over; OpenSSL would otherwise ask for it
// on the terminal and the login would wait there.
TEST_F(SshClient, KeyFileWithAPassphraseIsPassedOverWithoutAsking) {
  const fs::path home = hosts_->state() / "passphrase-home";
  fs::create_directories(home / ".ssh");
  fs::copy_file(hosts_->known_hosts(), home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
  // Removed first, because ssh-keygen would otherwise ask on the terminal before overwriting an
  // existing file.
  fs::remove(home / ".ssh/id_rsa");
  // Generates a PEM-format RSA key protected by a passphrase, in the place the client looks for
  // the user's own key.
  ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f " + (home / ".ssh/id_rsa").string() +
                         " >/dev/null")
                            .c_str()),
            0);
  int master = -1;
  const pid_t child = fork_on_pty(master);
  // The child has the pseudo-terminal as its terminal, so any passphrase prompt would show on the
  // screen read below; without the agent the key file is the only credential, and the child exits
  // with 0 only if login failed with the authentication error.
  if (child == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    KTSSHClient client(host(1));
    const bool ran = client.run_command("true");
    const bool auth_failure = client.errors.size() == 1 &&
                              client.errors[0].ends_with(" Check SSH keys or use --password argument");
    ::_exit(!ran && auth_failure ? 0 : 1);
  }
  std::string screen;
  char buffer[1024];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The terminal is read for up to 30 s in total; a poll error also ends the loop.
  for (pollfd p{master, POLLIN, 0}; std::chrono::steady_clock::now() < deadline && ::poll(&p, 1, 200) >= 0;) {
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(master);
  // The terminal closes while the child exits, a moment before it can be reaped.
  int status = 0;
  pid_t reaped = 0;
  // The child is polled without blocking until the shared deadline; if it still runs then, the
  // login is waiting, so it is killed and the test fails.
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (reaped == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the login still waits; the terminal shows: " << screen;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  // Checks that no passphrase prompt was ever written to the terminal.
  EXPECT_EQ(screen.find("pass phrase"), std::string::npos) << screen;
}

TEST_F(SshClient, ShellRunsOnAPseudoTerminal) {
  // Keys are sent one by one between pauses; each ends with CR, as typed on a terminal.
  const auto [screen, status] = shell_on_pty(host(1), {"tty; echo out-$((6*7))\r", "exit 5\r"});
  // The typed input is echoed as "$((6*7))", so finding "out-42" shows that the remote shell
  // evaluated it.
  EXPECT_NE(screen.find("out-42"), std::string::npos) << screen;
  // `tty` printing a /dev/pts/ path shows that the remote side has a terminal.
  EXPECT_NE(screen.find("/dev/pts/"), std::string::npos) << screen;
  EXPECT_EQ(status, 5) << screen;
}

TEST_F(SshClient, ShellLocalKeyCallsBackAndIsSentOn) {
  // The key reaches the remote shell too, where readline takes it as a character search that
  // consumes the next key: hence the space before "exit".
  const fs::path marker = hosts_->state() / "local-key-called";
  // 0x1d is both the local key watched by the client and one of the keys sent.
  const auto [screen, status] = shell_on_pty(host(1), {"echo before\r", "\x1d", " ", "exit 6\r"}, '\x1d', marker);
  EXPECT_EQ(kt::testing::read_text(marker), "called");
  EXPECT_EQ(status, 6) << screen;
}

TEST_F(SshClient, ShellThatCannotConnectGivesNoStatus) {
  KnownHostsOverride empty(hosts_->known_hosts(), "");
  KTSSHClient client(host(2));
  // A failed connection gives no status and records exactly one error.
  EXPECT_EQ(client.shell(), std::nullopt);
  EXPECT_EQ(client.errors.size(), 1u);
}
