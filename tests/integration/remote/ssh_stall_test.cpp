// One host that is slow to look up, slow to authenticate through its agent or that streams
// without pause must not hold up the other hosts of a fan-out (real OpenSSH servers of
// tests/fixtures/sshd, a name server and a slow agent of the test).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/background_process.hpp"
#include "fixtures/sshd/sshd_hosts.hpp"
#include "fixtures/temp_dir.hpp"
#include "kt/remote/ssh_parallel.hpp"

using kt::KTSSHClient;
using kt::KTSSHParallel;
using kt::testing::BackgroundProcess;
using kt::testing::SshdHosts;

namespace {

constexpr double kConnectLimit = 1;
// What a host that finishes within its own limits may take: the limit x 3 + 2 s.
double bound(double limit) { return limit * 3 + 2; }

std::string host(int i) { return SshdHosts::address(i); }

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void wait_for_file(const std::filesystem::path& path, const BackgroundProcess& process) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(path)) {
    if (!process.running() || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("not started: " + path.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The process's own view of /etc/resolv.conf, pointing at a name server on loopback of the
// private network; getaddrinfo then asks that server, as it would a real one.
void use_own_resolver(const std::filesystem::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("cannot make a mount namespace (run as root)");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw std::runtime_error("mount private");
  const auto conf = dir / "resolv.conf";
  std::ofstream(conf) << "nameserver 127.0.0.53\noptions timeout:30 attempts:1\n";
  if (::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("cannot bind resolv.conf");
}

// Each host's completion time, seconds from the start.
struct Finish {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::map<std::string, double> at;
};

}  // namespace

class OneHostCannotStallOthers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kt::testing::enter_private_network();
    dir_ = std::make_unique<kt::testing::TempDir>("kt-stall");
    use_own_resolver(dir_->path());
    hosts_ = std::make_unique<SshdHosts>(3);
    const auto ready = dir_->path() / "dns.ready";
    // slow.test answers only after 20 s; missing.test does not exist.
    dns_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"python3", std::string(KT_SOURCE_DIR) + "/tests/fixtures/dns/name_server.py",
                                 "--name", "fast1.test=" + host(1), "--name", "fast2.test=" + host(2), "--name",
                                 "slow.test=" + host(3), "--slow", "slow.test=20", "--ready", ready.string()},
        BackgroundProcess::Options{dir_->path() / "dns.log"});
    wait_for_file(ready, *dns_);
  }
  static void TearDownTestSuite() {
    agent_.reset();
    dns_.reset();
    hosts_.reset();
    dir_.reset();
  }

  // Runs `command` on each host in a task of its own with that host's agent setting.
  static Finish run_each(const std::map<std::string, bool>& allow_agent, const std::string& command,
                         std::map<std::string, std::shared_ptr<KTSSHClient>>& clients) {
    Finish finish;
    std::vector<kt::tasks::TaskHandle> started;
    for (const auto& [name, agent] : allow_agent) {
      auto client = std::make_shared<KTSSHClient>(
          name, kt::SshClientOptions{.timeout = kConnectLimit, .allow_agent = agent});
      clients[name] = client;
      started.push_back(kt::tasks::spawn([&finish, client, command] {
        client->run_command(command);
        finish.at[client->host] = seconds_since(finish.start);
      }));
    }
    kt::tasks::join_all(started);
    return finish;
  }

  static std::unique_ptr<kt::testing::TempDir> dir_;
  static std::unique_ptr<SshdHosts> hosts_;
  static std::unique_ptr<BackgroundProcess> dns_;
  static std::unique_ptr<BackgroundProcess> agent_;
};
std::unique_ptr<kt::testing::TempDir> OneHostCannotStallOthers::dir_;
std::unique_ptr<SshdHosts> OneHostCannotStallOthers::hosts_;
std::unique_ptr<BackgroundProcess> OneHostCannotStallOthers::dns_;
std::unique_ptr<BackgroundProcess> OneHostCannotStallOthers::agent_;

TEST_F(OneHostCannotStallOthers, ASlowNameLookupCostsOnlyItsOwnHostTheConnectLimit) {
  // A limit long enough to tell a host that waited for the slow name from one that did not:
  // each fast host must be done within half of it.
  constexpr double kLimit = 6;
  struct Case {
    std::string name;
    std::vector<std::string> errors;
    std::vector<std::string> stdout;
  };
  // The slow name comes first: a lookup that blocked the thread would hold all the others.
  const std::vector<Case> cases{
      {"slow.test", {"Failed to connect to slow.test: name lookup timed out"}, {}},
      {"fast1.test", {}, {"ok"}},
      {"missing.test", {"Failed to connect to missing.test: Name or service not known"}, {}},
      {"fast2.test", {}, {"ok"}},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.name);
  KTSSHParallel fanout(names);
  Finish finish;
  // The names are in no known-hosts list.
  fanout.run_command("echo ok",
                     {.realtime = true,
                      .output_callback =
                          [&](KTSSHClient& client, std::string_view, std::string_view line) {
                            if (line == "ok") finish.at[client.host] = seconds_since(finish.start);
                          },
                      .timeout = kLimit,
                      .ignore_host_key = true});
  // The fan-out ends with the slow name, cut at its limit.
  const double total = seconds_since(finish.start);
  EXPECT_GE(total, kLimit * 0.9);
  EXPECT_LT(total, bound(kLimit));
  for (const auto* fast : {"fast1.test", "fast2.test"}) {
    ASSERT_EQ(finish.at.count(fast), 1u) << fast;
    EXPECT_LT(finish.at.at(fast), kLimit / 2) << fast;
  }
  for (const auto& c : cases) {
    const auto& client = fanout.output.at(c.name);
    EXPECT_EQ(client.errors, c.errors) << c.name;
    EXPECT_EQ(client.stdout, c.stdout) << c.name;
  }
}

TEST_F(OneHostCannotStallOthers, ASlowAgentHoldsUpNoOtherHost) {
  hosts_->start_agent();
  const auto socket = dir_->path() / "slow-agent.sock";
  const auto ready = dir_->path() / "agent.ready";
  agent_ = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"python3", std::string(KT_SOURCE_DIR) + "/tests/fixtures/sshd/slow_agent.py",
                               socket.string(), std::getenv("SSH_AUTH_SOCK"), "10", ready.string()},
      BackgroundProcess::Options{dir_->path() / "agent.log"});
  wait_for_file(ready, *agent_);
  ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
  struct ForgetAgent {
    ~ForgetAgent() { ::unsetenv("SSH_AUTH_SOCK"); }
  } forget_agent;
  // The first host logs in through the agent, which answers every request after 10 s; the
  // others do not use it. The agent host falls back to the key file once the agent has kept
  // it waiting for its limit of 5 s. Every command takes a second, so the other hosts are
  // still at work while the agent host waits: an agent call that blocked the scheduler would
  // hold them until the agent's limit too.
  constexpr double kAgentLimit = 5;
  std::map<std::string, std::shared_ptr<KTSSHClient>> clients;
  const auto finish = run_each({{host(1), true}, {host(2), false}, {host(3), false}}, "sleep 1; echo ok", clients);
  for (int i : {2, 3}) EXPECT_LT(finish.at.at(host(i)), kAgentLimit - 1) << i;
  EXPECT_GE(finish.at.at(host(1)), kAgentLimit);
  EXPECT_LT(finish.at.at(host(1)), bound(kConnectLimit + kAgentLimit + 1));
  for (int i : {1, 2, 3}) {
    EXPECT_TRUE(clients[host(i)]->errors.empty()) << i;
    EXPECT_EQ(clients[host(i)]->stdout, std::vector<std::string>{"ok"}) << i;
  }
}

TEST_F(OneHostCannotStallOthers, AHostStreamingWithoutPauseStarvesNoOtherHost) {
  // The first host streams for 12 s as fast as it can; the others print once they have
  // slept a second, by when the stream is flowing.
  KTSSHParallel fanout({host(1), host(2), host(3)});
  Finish finish;
  std::size_t streamed = 0;
  fanout.run_command("[ $(echo $SSH_CONNECTION | cut -d' ' -f3) = " + host(1) +
                         " ] && exec timeout 12 base64 /dev/zero; sleep 1; echo ok",
                     {.realtime = true,
                      .output_callback =
                          [&](KTSSHClient& client, std::string_view, std::string_view line) {
                            if (line == "ok") {
                              finish.at[client.host] = seconds_since(finish.start);
                            } else {
                              // A terminal that takes its time to print: the stream always has
                              // more waiting than has been read.
                              ++streamed;
                              std::this_thread::sleep_for(std::chrono::microseconds(50));
                            }
                          },
                      .timeout = kConnectLimit});
  EXPECT_GT(streamed, 1000u);
  for (int i : {2, 3}) {
    ASSERT_EQ(finish.at.count(host(i)), 1u) << i;
    EXPECT_LT(finish.at.at(host(i)), bound(kConnectLimit + 1)) << i;
  }
}
