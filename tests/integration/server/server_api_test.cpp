// The driver's requests to kt-serverd, against the kt-serverd test double on loopback, with
// bodies sealed and opened by a real munged. Every stop runs in a forked child.
#include "server/server_api.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

#include "server/client_lite.hpp"
#include "fixtures/http_server/http_server.hpp"
#include "fixtures/kt_serverd/kt_serverd.hpp"
#include "fixtures/munged/munged.hpp"
#include "fixtures/run_in_child.hpp"
#include "kt/host/env.hpp"
#include "kt/host/utilities.hpp"
#include "server/server_config.hpp"

namespace kt::upgrade {
namespace {

namespace fs = std::filesystem;
using kt::testing::Clock;
using kt::testing::HeldPort;
using kt::testing::KtServerd;
using kt::testing::Munged;
using kt::testing::RefusingPort;
using kt::testing::run_in_child;
using kt::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kInstalled = "2.24.05-12";
const std::string kCommunicate = "Cannot communicate with kt-serverd, check status of daemon";

// KT_ROOT of this process and of the daemons it starts: a temporary tree with a version file.
// Nothing with a destructor holds it: a forked child that stops runs the static destructors,
// and must not take the tree with it. The suite's tear-down removes it.
const fs::path& kt_root() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "kt-server-api-root.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    ::setenv("KT_ROOT", pattern.c_str(), 1);
    if (kt::KT_ROOT() != fs::canonical(pattern)) throw std::logic_error("KT_ROOT was fixed");
    fs::create_directories(kt::KT_LIBEXEC());
    std::ofstream(kt::KT_LIBEXEC() / "version") << kInstalled << "\n";
    return fs::path(pattern);
  }();
  return path;
}

Args options(bool json = false, bool debug = false) {
  Args args;
  args.json = json;
  args.debug = debug;
  return args;
}

Json cluster() {
  std::ifstream in(KT_SOURCE_DIR "/tests/fixtures/kt_serverd/cluster.json");
  return Json::parse(in);
}

// The line of a stop event in the JSON stream.
std::string stop_event(const std::string& message, const char* stage = "server-error") {
  return *kt::encode(Json{{"stage", stage}, {"stderr", message}}) + "\n";
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServerApi : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { fs::remove_all(kt_root()); }

  StartState state(bool json = false, bool debug = false) const {
    return StartState{options(json, debug), daemon.api_url()};
  }

  // A scenario in which `endpoint` misbehaves as `fault` says.
  static Json fault(const std::string& endpoint, Json fault) {
    return Json{{"faults", {{endpoint, std::move(fault)}}}};
  }

  const fs::path& root = kt_root();  // first: the daemon reports the version installed there
  Munged munged;
  KtServerd daemon;
};

TEST_F(ServerApi, AnswersOfTheDaemonAreReturnedDecoded) {
  const Json expected = cluster();
  // Neither the HTTP status nor the envelope matter as long as the body holds an object.
  const std::vector<std::pair<const char*, Json>> scenarios{
      {"sealed", Json::object()},
      {"error status, sealed body", fault("config", {{"status", 500}})},
      {"plain JSON", fault("config", {{"seal", false}})},
      {"plain JSON with error status", fault("config", {{"seal", false}, {"status", 404}})},
  };
  for (const auto& [name, scenario] : scenarios) {
    SCOPED_TRACE(name);
    daemon.set_scenario(scenario);
    EXPECT_EQ(get_server_config(state()), expected["validated"]);
  }
  const auto sent = daemon.requests("/api/config");
  ASSERT_EQ(sent.size(), scenarios.size());
  for (const auto& request : sent) {
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["sealed"], true);
    EXPECT_EQ(request["uid"], 0);
    EXPECT_EQ(request["data"], Json::object());
    EXPECT_EQ(request["headers"]["kt-version"], kInstalled);
  }
}

TEST_F(ServerApi, PostToServerSendsTheDataSealedToTheEndpointBelowTheApiUrl) {
  PostOptions with_data;
  with_data.data = Json{{"name", "\u00e9t\u00e9"}, {"n", {1, 2}}};
  const Json answer = post_to_server(state(), "queue/get_node_info", with_data);
  EXPECT_EQ(answer["info"], cluster()["info"]);
  PostOptions null_data;
  null_data.data = nullptr;
  post_to_server(state(), "helper/check_version", null_data);
  const auto sent = daemon.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["path"], "/api/queue/get_node_info");
  EXPECT_EQ(sent[0]["data"], with_data.data);
  EXPECT_EQ(sent[1]["path"], "/api/helper/check_version");
  EXPECT_EQ(sent[1]["data"], Json::object());
}

TEST_F(ServerApi, EndpointsGiveTheMembersTheDriverReliesOn) {
  const Json expected = cluster();
  const auto info = run_in_child([&] {
    const Json got = get_node_info(state());
    std::printf("%s\n", got.dump().c_str());
  });
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_EQ(info.out, "Collecting platform info of nodes reported by server...\n" +
                          expected["info"].dump() + "\n");
  // JSON mode prints nothing of its own.
  EXPECT_EQ(run_in_child([&] { get_node_info(state(true)); }).out, "");

  const ImageCatalogue catalogue = get_image_list(state());
  EXPECT_EQ(catalogue.images, expected["images"]);
  EXPECT_EQ(catalogue.names, expected["names"]);
  EXPECT_EQ(daemon.requests("/api/image/all").at(0)["data"], Json({{"branches", true}}));
}

struct Fatal {
  const char* name;
  Json scenario;
  std::function<void(ServerLink)> call;
  std::string message;  // exact, or the start of it when `prefix`
  bool prefix = false;
};

void config(ServerLink s) { get_server_config(s); }
void node_info(ServerLink s) { get_node_info(s); }
void images(ServerLink s) { get_image_list(s); }
void version(ServerLink s) { check_server_version(s, kInstalled); }

TEST_F(ServerApi, EveryFailureEndsTheRunWithItsMessage) {
  const std::vector<Fatal> cases{
      {"spoiled envelope", fault("config", {{"damage", true}}), config,
       "Could not decrypt server response: Cannot decrypt data: ", true},
      {"not JSON", fault("config", {{"body", "<html>Internal error</html>"}}), config,
       "Got invalid response from kt-serverd: <html>Internal error</html>"},
      {"JSON list, plain", fault("config", {{"body", "[1, 2]"}, {"seal", false}}), config,
       "Got invalid response from kt-serverd: [1, 2]"},
      {"empty payload", fault("config", {{"body", ""}}), config,
       "Got invalid response from kt-serverd: "},
      {"no validated", fault("config", {{"drop", {"validated"}}}), config,
       "kt-serverd is not reporting its config"},
      {"validated not a map", fault("config", {{"set", {{"validated", {1}}}}}), config,
       "kt-serverd is not reporting its config"},
      {"no info", fault("queue/get_node_info", {{"drop", {"info"}}}), node_info,
       "kt-serverd is not reporting node platform info"},
      {"no images", fault("image/all", {{"drop", {"images"}}}), images,
       "kt-serverd is not reporting image list"},
      {"no images and no names", fault("image/all", {{"drop", {"images", "names"}}}), images,
       "kt-serverd is not reporting image list"},
      {"images but no names", fault("image/all", {{"drop", {"names"}}}), images,
       "kt-serverd is not reporting image names"},
      {"no version", fault("helper/check_version", {{"drop", {"version"}}}), version,
       "kt-serverd is not reporting its version"},
      {"version of no value", fault("helper/check_version", {{"set", {{"version", nullptr}}}}),
       version, "kt-serverd is not reporting its version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon.set_scenario(c.scenario);
    const auto text = run_in_child([&] { c.call(state()); });
    EXPECT_EQ(text.exit_code, 1);
    const auto json = run_in_child([&] { c.call(state(true)); });
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.err, "");
    if (c.prefix) {
      EXPECT_THAT(text.err, StartsWith(c.message));
      const Json event = Json::parse(json.out);
      EXPECT_EQ(event["stage"], "server-error");
      EXPECT_THAT(event["stderr"].get<std::string>(), StartsWith(c.message));
    } else {
      EXPECT_EQ(text.err, c.message + "\n");
      EXPECT_EQ(json.out, stop_event(c.message));
    }
  }
}

TEST_F(ServerApi, AnUnreachableDaemonEndsTheRunWithTheFailureUnderDebug) {
  const RefusingPort refusing;
  const StartState down{options(), "http://" + refusing.address() + "/api"};
  const auto text = run_in_child([&] { get_server_config(down); });
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.err, kCommunicate + "\n");
  EXPECT_EQ(text.out, "");

  const StartState debug{options(false, true), down.url};
  EXPECT_EQ(run_in_child([&] { get_server_config(debug); }).err,
            kCommunicate + ":\nNode is offline\n");

  // JSON with --debug: the readable event, the message as its lines.
  const StartState json_debug{options(true, true), down.url};
  const auto event = run_in_child([&] { get_server_config(json_debug); });
  EXPECT_EQ(event.exit_code, 1);
  EXPECT_EQ(Json::parse(event.out),
            Json({{"stage", "server-error"}, {"stderr", {kCommunicate + ":", "Node is offline"}}}));
  EXPECT_THAT(event.out, HasSubstr("\n    \"stderr\""));
}

TEST_F(ServerApi, AFailureToSealOrToGetAnAnswerIsAFailureToCommunicate) {
  munged.stop();
  const auto unsealed = run_in_child([&] { get_server_config(state(false, true)); });
  munged.start();
  EXPECT_EQ(unsealed.exit_code, 1);
  EXPECT_THAT(unsealed.err,
              StartsWith(kCommunicate + ":\nCannot MUNGE data to send to server: Cannot encrypt"));

  daemon.set_scenario(fault("config", {{"hang", true}}));
  const auto start = Clock::now();
  const auto silent = run_in_child([&] { get_server_config(state(false, true)); });
  // The 3 s read time-out (x 3 + 2 s for a loaded machine), not a wait without end.
  EXPECT_LT(seconds_since(start), 3 * 3 + 2);
  EXPECT_EQ(silent.exit_code, 1);
  EXPECT_THAT(silent.err, StartsWith(kCommunicate + ":\nPOST " + daemon.api_url() + "/config"));
  EXPECT_EQ(run_in_child([&] { get_server_config(state(true)); }).out, stop_event(kCommunicate));
}

TEST_F(ServerApi, ACallersFailureRecordNamesTheStageAndExtraMembers) {
  daemon.set_scenario(fault("config", {{"body", "oops"}}));
  PostOptions options;
  options.failure = FailureRecord{Stage::ClientError, Json{{"node", "node01"}}};
  const auto json = run_in_child([&] { post_to_server(state(true), "config", options); });
  EXPECT_EQ(json.exit_code, 1);
  EXPECT_EQ(json.out, *kt::encode(Json{{"stage", "client-error"},
                                       {"node", "node01"},
                                       {"stderr", "Got invalid response from kt-serverd: oops"}}) +
                          "\n");
}

TEST_F(ServerApi, PingCountsOnlyTwoHundredsAsUp) {
  const std::vector<std::pair<int, bool>> cases{
      {204, true}, {200, true}, {301, false}, {404, false}, {503, false}};
  for (const auto& [status, up] : cases) {
    SCOPED_TRACE(status);
    daemon.set_scenario(fault("ping", {{"status", status}}));
    const PingResult ping = ping_server(state());
    EXPECT_EQ(ping.failed, !up);
    if (!up) {
      EXPECT_EQ(std::get<long>(ping.error), status);
    }
  }
  const auto pings = daemon.requests("/api/ping");
  ASSERT_EQ(pings.size(), cases.size());
  EXPECT_EQ(pings[0]["method"], "GET");
  EXPECT_FALSE(pings[0]["headers"].contains("content-length"));
  EXPECT_FALSE(pings[0]["headers"].contains("kt-version"));
}

TEST_F(ServerApi, PingFailsWithTheTraceWhenNoAnswerComesWithinASecond) {
  const RefusingPort refusing;
  const PingResult refused =
      ping_server(StartState{options(), "http://" + refusing.address() + "/api"});
  ASSERT_TRUE(refused.failed);
  EXPECT_THAT(std::get<std::string>(refused.error), HasSubstr("/api/ping"));

  daemon.set_scenario(fault("ping", {{"hang", true}}));
  const auto start = Clock::now();
  const PingResult silent = ping_server(state());
  // The 1 s limit, x 3 + 2 s for a loaded machine.
  EXPECT_LT(seconds_since(start), 1 * 3 + 2);
  ASSERT_TRUE(silent.failed);
  EXPECT_THAT(std::get<std::string>(silent.error), HasSubstr("GET " + daemon.api_url() + "/ping"));
}

// A function run in a forked child while the test goes on; output captured like run_in_child.
class Background {
 public:
  explicit Background(const std::function<void()>& fn)
      : out_(std::tmpfile()), err_(std::tmpfile()) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(::fileno(out_), 1);
      ::dup2(::fileno(err_), 2);
      fn();
      std::fflush(stdout);
      ::_exit(0);
    }
    exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::fclose(out_);
    std::fclose(err_);
  }

  // True once the child has ended, waiting at most `limit`.
  bool ended_within(std::chrono::milliseconds limit) const {
    pollfd p{exited_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string out() const { return kt::testing::read_whole(out_); }

 private:
  std::FILE* out_;
  std::FILE* err_;
  pid_t pid_ = -1;
  UniqueFd exited_;
};

// Waits, with a deadline, until `done` holds.
template <class Condition>
bool eventually(Condition done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    ::poll(nullptr, 0, 50);
  }
  return true;
}

TEST_F(ServerApi, WaitForServerKeepsWaitingWhileThePingFails) {
  daemon.set_scenario(fault("ping", {{"status", 503}}));
  Background waiting([&] { wait_for_server(state(true)); });
  ASSERT_TRUE(eventually([&] { return daemon.requests("/api/ping").size() >= 3; }));
  EXPECT_FALSE(waiting.ended_within(std::chrono::milliseconds(0)));
  daemon.set_scenario(Json::object());
  ASSERT_TRUE(waiting.ended_within(std::chrono::seconds(10)));
  EXPECT_EQ(waiting.wait(), 0);
  EXPECT_EQ(waiting.out(), *kt::encode(Json{{"stage", "waiting-for-server"},
                                            {"stdout",
                                             "Waiting for server to become responsive... (please "
                                             "wait, this may take a moment)"}}) +
                               "\n");
  // A second apart, not a busy loop.
  const auto pings = daemon.requests("/api/ping");
  EXPECT_LE(pings.size(), 30u);
}

TEST_F(ServerApi, WaitForServerReturnsOnceTheDaemonStarts) {
  const HeldPort port;  // refuses connections until the daemon takes it over
  const StartState held{options(), "http://" + port.address() + "/api"};
  Background waiting([&] { wait_for_server(held); });
  ASSERT_TRUE(eventually([&] { return !waiting.out().empty(); }));
  EXPECT_FALSE(waiting.ended_within(std::chrono::milliseconds(1500)));
  const KtServerd started(port);
  ASSERT_TRUE(waiting.ended_within(std::chrono::seconds(10)));
  EXPECT_EQ(waiting.wait(), 0);
  EXPECT_EQ(waiting.out(),
            "Waiting for server to become responsive... (please wait, this may take a moment)\n");
  EXPECT_EQ(started.requests("/api/ping").size(), 1u);
}

TEST_F(ServerApi, CheckServerVersionReturnsWhenTheDaemonReportsTheSelectedVersion) {
  // The double reports the version installed on its node.
  const auto text = run_in_child([&] { check_server_version(state(), kInstalled); });
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_EQ(text.out, "Checking if version reported by server is correct...\n");
  const auto json = run_in_child([&] { check_server_version(state(true), kInstalled, true); });
  EXPECT_EQ(json.exit_code, 0);
  EXPECT_EQ(json.out, "");
  ASSERT_EQ(daemon.requests("/api/helper/check_version").size(), 2u);

  const KtServerd newer(Json{{"version", "2.24.08-3"}});
  EXPECT_EQ(run_in_child([&] {
              check_server_version(StartState{options(), newer.api_url()}, "2.24.08-3");
            }).exit_code,
            0);
}

TEST_F(ServerApi, AMismatchAfterTheRestartEndsTheRunWithoutAnotherRestart) {
  const auto text = run_in_child([&] { check_server_version(state(), "2.24.08-3", true); });
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_EQ(text.out, "Checking if version reported by server is correct...\n");
  EXPECT_EQ(text.err, "kt-serverd is still reporting as version 2.24.05-12\n");
  const auto json = run_in_child([&] { check_server_version(state(true), "2.24.08-3", true); });
  EXPECT_EQ(json.out, stop_event("kt-serverd is still reporting as version 2.24.05-12"));
  EXPECT_EQ(daemon.requests("/api/helper/check_version").size(), 2u);
}

// An SSH key pair made by ssh-keygen: (type name, base64 blob) of its public key.
std::pair<std::string, std::string> public_key(const fs::path& private_key) {
  std::ifstream in(private_key.string() + ".pub");
  std::string type, blob;
  in >> type >> blob;
  return {type, blob};
}

void keygen(const fs::path& file) {
  const auto made = kt::execute(std::vector<std::string>{"ssh-keygen", "-q", "-t", "ed25519", "-N",
                                                         "", "-C", "", "-f", file.string()});
  if (made.error) throw std::runtime_error(made.err.value_or("ssh-keygen failed"));
}

// What ssh-keygen -L says of a certificate.
std::string describe_certificate(const fs::path& dir, const std::string& certificate) {
  const fs::path file = dir / "user-cert.pub";
  std::ofstream(file) << certificate << "\n";
  return kt::execute(std::vector<std::string>{"ssh-keygen", "-L", "-f", file.string()})
      .out.value_or("");
}

// "SHA256:..." of a key pair's public key.
std::string fingerprint(const fs::path& key) {
  std::istringstream line(
      kt::execute(std::vector<std::string>{"ssh-keygen", "-l", "-f", key.string() + ".pub"})
          .out.value_or(""));
  std::string bits, hash;
  line >> bits >> hash;
  return hash;
}

TEST_F(ServerApi, RemotedSignSshSendsAllFiveMembersAndReturnsTheAnswer) {
  TempDir keys("kt-sign");
  keygen(keys.path() / "ca");
  keygen(keys.path() / "user");
  daemon.set_scenario(Json{{"ca_key", (keys.path() / "ca").string()}, {"kt_remoted_port", 2201}});
  const auto [type, blob] = public_key(keys.path() / "user");

  const KTClientLite client = make_config(state(), cluster()["validated"]);
  EXPECT_EQ(client.get_segment("config", "ssh")["kt_remoted_key_type"], "ed25519");
  const Json bare = client.remoted_sign_ssh(type, blob);
  const Json full = client.remoted_sign_ssh(type, blob,
                                            {.command = "/usr/sbin/kt-upgrade --packages",
                                             .username = "kestrune",
                                             .comment = "kt-upgrade push to node[01-04]"});

  const auto sent = daemon.requests("/api/remoted/sign_ssh");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["data"].dump(), Json({{"key_type", type},
                                          {"public_key", blob},
                                          {"command", nullptr},
                                          {"username", nullptr},
                                          {"comment", nullptr}})
                                        .dump());
  EXPECT_EQ(sent[1]["data"]["username"], "kestrune");

  // The daemon fills in no login and no comment: without them it refuses, and the refusal
  // comes back unchanged.
  EXPECT_EQ(bare, Json({{"success", false}, {"error", "username and comment are required"}}));
  EXPECT_EQ(full["success"], true);
  EXPECT_EQ(full["response"]["kt_remoted_port"], 2201);
  EXPECT_THAT(full["response"]["certificate"].get<std::string>(),
              StartsWith("ssh-ed25519-cert-v01@openssh.com "));
  const std::string described = describe_certificate(keys.path(), full["response"]["certificate"]);
  EXPECT_THAT(described,
              HasSubstr("Public key: ED25519-CERT " + fingerprint(keys.path() / "user")));
  EXPECT_THAT(described, HasSubstr("Signing CA: ED25519 " + fingerprint(keys.path() / "ca")));
  EXPECT_THAT(described, HasSubstr("force-command /usr/sbin/kt-upgrade --packages"));
  EXPECT_THAT(described, ::testing::ContainsRegex("Principals: *\n *kestrune\n"));
  EXPECT_THAT(described, HasSubstr("Key ID: \"kt-upgrade push to node[01-04]\""));
}

TEST_F(ServerApi, ASigningRefusalIsTheCallersToJudgeButAnUnreachableDaemonEndsTheRun) {
  daemon.set_scenario(Json{{"refuse_signing", "kt-remoted CA key is missing"}});
  const KTClientLite client = make_config(state(), cluster()["validated"]);
  EXPECT_EQ(client.remoted_sign_ssh("ssh-ed25519", "AAAA"),
            Json({{"success", false}, {"error", "kt-remoted CA key is missing"}}));

  const RefusingPort refusing;
  const StartState down{options(true), "http://" + refusing.address() + "/api"};
  const KTClientLite unreachable = make_config(down, cluster()["validated"]);
  const auto run = run_in_child([&] { unreachable.remoted_sign_ssh("ssh-ed25519", "AAAA"); });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, stop_event(kCommunicate));
}

// kt-upgrade itself with the words, no standard input.
kt::testing::ChildRun kt_upgrade(const std::vector<std::string>& words) {
  return run_in_child([&] {
    std::vector<std::string> argv{KT_UPGRADE_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> raw;
    for (auto& word : argv) raw.push_back(word.data());
    raw.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  });
}

TEST_F(ServerApi, SelectImagesAsksTheDaemonForItsCatalogueBeforeAnythingElse) {
  daemon.set_scenario(fault("image/all", {{"drop", {"names"}}}));
  const auto run = kt_upgrade({"--select-images", "--json", "--base-url", daemon.address()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, stop_event("kt-serverd is not reporting image names"));
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests("/api/image/all").at(0)["data"], Json({{"branches", true}}));

  const RefusingPort refusing;
  const auto down = kt_upgrade({"-s", "--base-url", refusing.address()});
  EXPECT_EQ(down.exit_code, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, kCommunicate + "\n");
}

}  // namespace
}  // namespace kt::upgrade
