// KTSSHParallel and KTSSHOutputFormaters against real OpenSSH servers (tests/fixtures/sshd).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <new>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/sshd/sshd_hosts.hpp"
#include "kt/remote/ssh_parallel.hpp"

using kt::KTSSHClient;
using kt::KTSSHParallel;
using kt::testing::open_sockets;
using kt::testing::SshdHosts;

namespace {

// Hosts 1 to 4 answer; 5 and 6 drop every packet.
const std::vector<int> kDropped{5, 6};
// An address that the tests expect to refuse connections at once, unlike hosts 5 and 6, which time
// out.
const std::string kClosedPort = "127.0.1.200";

std::string host(int i) { return SshdHosts::address(i); }

// Turns fixture numbers into addresses in the given order and keeps duplicates, so hosts({1, 2,
// 1}) yields three entries with host 1's address twice.
std::vector<std::string> hosts(std::initializer_list<int> numbers) {
  std::vector<std::string> list;
  for (int i : numbers) list.push_back(host(i));
  return list;
}

// Uses the steady clock, so a change to the system clock during a test cannot move the timing
// bounds the tests check.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds user and system CPU time for the whole process, as one figure in seconds; for example, 3 s
// and 250000 µs of user time count as 3.25 s.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Lists the output map's names in the map's own iteration order; the tests compare this list with
// exact vectors.
std::vector<std::string> keys(const kt::SshClientMap& output) {
  std::vector<std::string> names;
  for (const auto& [name, client] : output) names.push_back(name);
  return names;
}

// Wraps text as <preset:text>, so the formatter test can see which preset each piece got without
// any terminal escape codes.
class BracketColors : public kt::TextColors {
 public:
  std::string color_text(std::string_view text, std::string_view preset) const override {
    return "<" + std::string(preset) + ":" + std::string(text) + ">";
  }
};

}  // namespace

// Starts six sshd hosts once for the whole suite and makes hosts 5 and 6 drop their packets. Every
// test shares these static hosts, and they are released after the last test.
class SshParallel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hosts_ = std::make_unique<SshdHosts>(6);
    hosts_->drop(kDropped);
  }
  static void TearDownTestSuite() { hosts_.reset(); }
  static std::unique_ptr<SshdHosts> hosts_;
};
std::unique_ptr<SshdHosts> SshParallel::hosts_;

// With no hosts, run_command starts no task and records no client.
TEST_F(SshParallel, EmptyHostListDoesNothing) {
  KTSSHParallel fanout({});
  fanout.run_command("true");
  EXPECT_TRUE(fanout.output.empty());
  EXPECT_TRUE(fanout.tasks.empty());
}

// A refused host must not change what its neighbours report. Hosts 1 and 2 each print the third
// field of SSH_CONNECTION, which is the server's own address, and exit 7. The refused host keeps
// exit code 0, has one error, and never reaches the callback.
TEST_F(SshParallel, EveryHostKeepsItsOwnOutcome) {
  KTSSHParallel fanout({host(1), kClosedPort, host(2)});
  std::map<std::string, std::vector<std::string>> lines;
  fanout.run_command(
      "echo $SSH_CONNECTION | cut -d' ' -f3; exit 7",
      {.realtime = true,
       .output_callback = [&](KTSSHClient& c, std::string_view, std::string_view line) {
         lines[c.host].emplace_back(line);
       }});
  EXPECT_EQ(keys(fanout.output), (std::vector<std::string>{host(1), kClosedPort, host(2)}));
  EXPECT_EQ(fanout.tasks.size(), 3u);
  for (int i : {1, 2}) {
    const auto& client = fanout.output.at(host(i));
    EXPECT_EQ(client.exit_code, 7);
    EXPECT_TRUE(client.errors.empty());
    EXPECT_EQ(lines[host(i)], std::vector<std::string>{host(i)});
    // Tasks follow positions in the host list. host(2) is third in the list, so it owns tasks[2],
    // not tasks[1].
    EXPECT_EQ(client.thread, fanout.tasks[i == 1 ? 0 : 2]);
  }
  const auto& unreachable = fanout.output.at(kClosedPort);
  EXPECT_EQ(unreachable.exit_code, 0);
  EXPECT_EQ(unreachable.errors, (std::vector<std::string>{"Failed to connect to " + kClosedPort + ": Connection refused"}));
  EXPECT_EQ(lines.count(kClosedPort), 0u);
}

// The clients live on for their results; their connections must not: each would hold a
// descriptor here and a session on its node until this program ends.
TEST_F(SshParallel, EachConnectionClosesWithItsCommandsStatus) {
  // This count is taken before the run. An equal count afterwards shows that all five connections
  // let go of their sockets, the refused one included.
  const std::size_t before = open_sockets();
  KTSSHParallel fanout({host(1), host(2), host(3), host(4), kClosedPort});
  fanout.run_command("echo ok");
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(fanout.output.at(host(i)).stdout, std::vector<std::string>{"ok"});
  EXPECT_EQ(open_sockets(), before);
}

// The option is added as --node=<host>. A name with a space and a semicolon is single-quoted, so
// the remote shell receives it as one argument. For that name, only the built command line is
// checked.
TEST_F(SshParallel, InjectedOptionCarriesEachHostsNameQuotedWhereNeeded) {
  KTSSHParallel fanout({host(1), host(2), "odd host;x"});
  fanout.run_command("echo", {.timeout = 1, .inject = "--node"});
  EXPECT_EQ(fanout.output.at(host(1)).last_command, "echo --node=" + host(1));
  EXPECT_EQ(fanout.output.at(host(1)).stdout, std::vector<std::string>{"--node=" + host(1)});
  EXPECT_EQ(fanout.output.at(host(2)).last_command, "echo --node=" + host(2));
  EXPECT_EQ(fanout.output.at("odd host;x").last_command, "echo --node='odd host;x'");
}

TEST_F(SshParallel, CommandsAndConnectsRunSideBySide) {
  // Two hosts that never answer cost one connect time limit, not two, and the sleeps overlap.
  KTSSHParallel fanout(hosts({1, 2, 3, 4, 5, 6}));
  const auto start = std::chrono::steady_clock::now();
  const double cpu_before = cpu_seconds();
  // The 1 s timeout is the connect limit. Hosts 5 and 6 give up after about 1 s while hosts 1 to 4
  // sleep for 2 s, so run side by side the whole run takes just over 2 s.
  fanout.run_command("sleep 2", {.timeout = 1});
  const double took = seconds_since(start);
  EXPECT_GE(took, 2.0);
  // One after another: 4 x 2 s of sleeps and 2 x 1 s of connects. Side by side: one sleep,
  // with room for a loaded machine (x 3 + 2 s).
  EXPECT_LT(took, 8.0);
  // Waiting costs next to nothing: no loop spins while the commands sleep.
  EXPECT_LT(cpu_seconds() - cpu_before, 0.5);
  for (int i : {1, 2, 3, 4}) EXPECT_TRUE(fanout.output.at(host(i)).errors.empty()) << i;
  // Dropped packets produce a timeout, not a refusal, so the error text ends in "timed out".
  for (int i : kDropped)
    EXPECT_EQ(fanout.output.at(host(i)).errors, (std::vector<std::string>{"Failed to connect to " + host(i) + ": timed out"}));
}

TEST_F(SshParallel, LoginsTakeTurnsAndAHostsLimitsStartWithItsTurn) {
  // One place: the two hosts that never answer hold it one after the other for their
  // connect limit each; the two that answer get their turn only then, with limits of their own.
  KTSSHParallel fanout(hosts({5, 6, 1, 2}), {.handshakes_in_flight = 1});
  const auto start = std::chrono::steady_clock::now();
  fanout.run_command("echo ok", {.timeout = 1});
  const double took = seconds_since(start);
  for (int i : {5, 6})
    EXPECT_EQ(fanout.output.at(host(i)).errors,
              (std::vector<std::string>{"Failed to connect to " + host(i) + ": timed out"}));
  for (int i : {1, 2}) {
    EXPECT_TRUE(fanout.output.at(host(i)).errors.empty()) << host(i);
    EXPECT_EQ(fanout.output.at(host(i)).stdout, std::vector<std::string>{"ok"});
  }
  // Hosts 5 and 6 each hold the single place for 1 s, one after the other, so the answering hosts
  // cannot finish before 2 s. The upper bound is 2 x 3 + 2 = 8 s.
  EXPECT_GE(took, 2.0);
  EXPECT_LT(took, 2 * 3 + 2);
}

TEST_F(SshParallel, OutputHeldOpenAfterTheExitStatusEndsTheCommandOnceQuiet) {
  // A background process keeps the first host's output open for 30 s; output that goes on
  // after the status with shorter pauses is still read in full.
  std::map<std::string, std::string> commands{
      {host(1), "sleep 30 & echo started; exit 3"},
      {host(2), "(for i in 1 2 3; do sleep 1; echo tick$i; done) & exit 4"}};
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  std::vector<kt::tasks::TaskHandle> started;
  std::map<std::string, std::shared_ptr<KTSSHClient>> clients;
  std::map<std::string, double> took;
  for (const auto& [name, command] : commands) {
    // These clients run directly, without the fan-out, each with a 1 s connect limit. Each
    // shared_ptr keeps its client alive after its task ends, so the checks below can read it.
    auto client = std::make_shared<KTSSHClient>(name, kt::SshClientOptions{.timeout = 1});
    clients[name] = client;
    started.push_back(kt::tasks::spawn([&took, start, client, command = command] {
      // With debug on, the stderr captured above is expected to hold the notice about the
      // abandoned output for host 1 only.
      client->run_command(command, {.debug = true});
      took[client->host] = seconds_since(start);
    }));
  }
  kt::tasks::join_all(started);
  const std::string err = testing::internal::GetCapturedStderr();
  // The quiet time of 2 s (and the connect limit of 1 s): (2 + 1) x 3 + 2.
  EXPECT_LT(took[host(1)], 11);
  const auto& held = *clients[host(1)];
  EXPECT_EQ(held.exit_code, 3);
  EXPECT_EQ(held.stdout, std::vector<std::string>{"started"});
  EXPECT_TRUE(held.errors.empty());
  const auto& ticking = *clients[host(2)];
  EXPECT_EQ(ticking.exit_code, 4);
  // Host 2's ticks come about 1 s apart, which is shorter than the 2 s quiet time. All three are
  // therefore read, although the exit status arrived first.
  EXPECT_EQ(ticking.stdout, (std::vector<std::string>{"tick1", "tick2", "tick3"}));
  EXPECT_NE(err.find(host(1) + ": output still open 2 s after the command's exit status; not waiting for it\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(host(2) + ": output still open"), std::string::npos) << err;
}

// Three hosts with a 0.5 s pause each take at least 3 x 0.5 = 1.5 s. Callbacks arrive in list
// order, and serial mode records no tasks.
TEST_F(SshParallel, SerialModeRunsOneHostAfterAnotherWithPauses) {
  KTSSHParallel fanout(hosts({1, 2, 3}));
  std::vector<std::string> order;
  const auto start = std::chrono::steady_clock::now();
  fanout.run_command("echo x",
                     {.serial = true,
                      .serialdelay = 0.5,
                      .realtime = true,
                      .output_callback = [&](KTSSHClient& c, std::string_view, std::string_view) {
                        order.push_back(c.host);
                      }});
  EXPECT_GE(seconds_since(start), 1.5);
  EXPECT_EQ(order, hosts({1, 2, 3}));
  EXPECT_TRUE(fanout.tasks.empty());
  EXPECT_EQ(fanout.output.size(), 3u);
}

// Changing hosts between runs replaces the output, so only host 3 is left. Its client is a new
// object, not one reused from the first run.
TEST_F(SshParallel, ASecondRunReplacesTheFirstRunsClients) {
  KTSSHParallel fanout(hosts({1, 2}));
  fanout.run_command("exit 1");
  // This address is kept only to compare against; it is never dereferenced after the second run.
  const KTSSHClient* first = &fanout.output.at(host(1));
  fanout.hosts = hosts({3});
  fanout.run_command("exit 2");
  EXPECT_EQ(keys(fanout.output), hosts({3}));
  EXPECT_EQ(fanout.output.at(host(3)).exit_code, 2);
  EXPECT_NE(&fanout.output.at(host(3)), first);
}

// Host 1, listed twice, runs twice and gets two tasks, so three callbacks and three tasks are
// expected. The output still holds one entry per name, and host 1's entry is the one from its last
// listing, tasks[2].
TEST_F(SshParallel, AHostListedTwiceKeepsItsLastClient) {
  KTSSHParallel fanout(hosts({1, 2, 1}));
  int runs = 0;
  fanout.run_command("echo hi", {.realtime = true,
                                 .output_callback = [&](KTSSHClient&, std::string_view,
                                                        std::string_view) { ++runs; }});
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(keys(fanout.output), hosts({1, 2}));
  EXPECT_EQ(fanout.tasks.size(), 3u);
  EXPECT_EQ(fanout.output.at(host(1)).thread, fanout.tasks[2]);
}

// Host 1's callback throws on its first line. That ends host 1's task with an error and puts the
// message on stderr. Host 2 still reads both lines, including "b" after 0.3 s, and exits 0.
TEST_F(SshParallel, AnErrorInACallbackEndsOnlyThatHost) {
  KTSSHParallel fanout(hosts({1, 2}));
  std::vector<std::string> seen;
  testing::internal::CaptureStderr();
  fanout.run_command(
      "echo a; sleep 0.3; echo b",
      {.realtime = true,
       .output_callback = [&](KTSSHClient& c, std::string_view, std::string_view line) {
         if (c.host == host(1)) throw std::runtime_error("callback failed");
         seen.emplace_back(line);
       }});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fanout.tasks[0]->error());
  EXPECT_FALSE(fanout.tasks[1]->error());
  EXPECT_NE(err.find("callback failed"), std::string::npos);
  EXPECT_EQ(fanout.output.at(host(2)).exit_code, 0);
}

// A task that an error ends leaves its host with that error's text among its errors: the
// caller, which counts a host with exit status 0 and no errors as done, sees it failed.
TEST_F(SshParallel, AHostWhoseTaskAnErrorEndedCountsAsFailed) {
  // Each case raises a different kind of value. A std::exception contributes its what() text, and
  // any other thrown value is recorded as "unknown error".
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string error;
  };
  const std::vector<Case> cases{
      {"standard error", [] { throw std::runtime_error("no descriptor left"); }, "no descriptor left"},
      {"allocation", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
      {"anything else", [] { throw 42; }, "unknown error"},
  };
  for (const auto& c : cases) {
    // A fresh fan-out for each case keeps one case's clients and tasks out of the next case's
    // checks.
    KTSSHParallel fanout(hosts({1, 2}));
    testing::internal::CaptureStderr();
    fanout.run_command(
        "echo a", {.realtime = true,
                   .output_callback = [&](KTSSHClient& client, std::string_view, std::string_view) {
                     if (client.host == host(1)) c.raise();
                   }});
    // stderr is captured only to keep the report off the test output; its text is not checked
    // here.
    testing::internal::GetCapturedStderr();
    const auto& broken = fanout.output.at(host(1));
    EXPECT_EQ(broken.errors, std::vector<std::string>{c.error}) << c.name;
    EXPECT_TRUE(fanout.tasks[0]->error()) << c.name;
    const auto& fine = fanout.output.at(host(2));
    EXPECT_EQ(fine.exit_code, 0) << c.name;
    EXPECT_TRUE(fine.errors.empty()) << c.name;
  }
}

TEST_F(SshParallel, InterruptStopsEveryHostThenReachesTheCaller) {
  // The previous SIGINT handling is saved here and restored after the run, so later tests see it
  // unchanged.
  struct sigaction previous {};
  sigaction(SIGINT, nullptr, &previous);
  KTSSHParallel fanout(hosts({1, 2, 3}));
  testing::internal::CaptureStdout();
  bool interrupted = false;
  const auto start = std::chrono::steady_clock::now();
  int started = 0;
  try {
    // The interrupt comes once every host reads its command's output; one still starting its
    // command would record "Failed to run" instead.
    fanout.run_command("echo started; sleep 30",
                       {.realtime = true,
                        .output_callback = [&](KTSSHClient&, std::string_view, std::string_view) {
                          // started counts output lines from all hosts. The third line sends
                          // SIGINT to this process while every host sits in its 30 s sleep.
                          if (++started == 3) ::raise(SIGINT);
                        }});
  } catch (const kt::CtrlCInterrupt&) {
    interrupted = true;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  sigaction(SIGINT, &previous, nullptr);
  EXPECT_TRUE(interrupted);
  EXPECT_LT(seconds_since(start), 10);
  for (int i : {1, 2, 3}) {
    const auto& client = fanout.output.at(host(i));
    // Each host records the interrupt as its only error and keeps exit code 0. Stdout announces
    // the ctrl-c sent to each host.
    EXPECT_EQ(client.errors, std::vector<std::string>{"<ctrl-c> interrupt"}) << i;
    EXPECT_EQ(client.exit_code, 0);
    EXPECT_NE(out.find("<ctrl-c> sent to " + host(i) + "\n"), std::string::npos) << out;
  }
}

// output_header prints the coloured name in brackets on its own. output_line_hostname puts that
// name before the text. stderr text gets the warning preset and stdout text stays plain, and a
// line on any other stream prints nothing in either form.
TEST(SshOutputFormaters, PrintLinesWithColouredNames) {
  KTSSHClient client("node01");
  kt::KTSSHOutputFormaters formaters(std::make_shared<BracketColors>());
  testing::internal::CaptureStdout();
  formaters.output_header(client);
  formaters.output_line_hostname(client, "stdout", "plain");
  formaters.output_line_hostname(client, "stderr", "trouble");
  formaters.output_line_hostname(client, "other", "dropped");
  formaters.output_line(client, "stdout", "plain");
  formaters.output_line(client, "stderr", "trouble");
  formaters.output_line(client, "other", "dropped");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[<nodename:node01>]\n"
            "[<nodename:node01>] plain\n"
            "[<nodename:node01>] <warning:trouble>\n"
            "plain\n"
            "<warning:trouble>\n");
}
