// Readers of the validated cluster configuration and of the local settings files, and the
// configuration client of server-signed keys.
#include "server/server_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <vector>

#include "server/client_lite.hpp"
#include "fixtures/background_process.hpp"
#include "fixtures/run_in_child.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {
namespace {

namespace fs = std::filesystem;
using kt::testing::run_in_child;
using kt::testing::TempDir;

// The cluster document the kt-serverd test double serves.
Json cluster() {
  // Reads the kt-serverd test double's document from the source tree and keeps its "validated"
  // member.
  std::ifstream in(KT_SOURCE_DIR "/tests/fixtures/kt_serverd/cluster.json");
  return Json::parse(in)["validated"];
}

// Passing a null status leaves the status member out; the node then counts as having no status,
// which the node list keeps.
Json node(Json status, const char* default_ethernet, Json interfaces) {
  Json section{{"default_ethernet", default_ethernet}, {"ethernet", std::move(interfaces)}};
  if (!status.is_null()) section["status"] = std::move(status);
  return section;
}

// A document whose server node `head` is named by `reference`, with the given nodes.
Json document(Json reference, Json nodes) {
  // The reference is stored under config.global.kt-serverd-node, and the nodes under the "node"
  // collection.
  return Json{{"config", {{"global", {{"kt-serverd-node", std::move(reference)}}}}},
              {"node", std::move(nodes)}};
}

Json head_node() {
  return node(nullptr, "eth0",
              {{"eth0", {{"hostname", "head"}, {"ipaddress", "10.1.0.1"}}},
               {"eth1", {{"hostname", "head-pub"}, {"ipaddress", "192.0.2.1"}}}});
}

// The object form of a reference to node "head"; the text form is "node.head".
const Json kObjectReference{{"_reference_type", "node"}, {"_reference_name", "head"}};

Args options(bool debug = false, bool json = false) {
  Args args;
  args.debug = debug;
  args.json = json;
  return args;
}

const std::string kUrl = "http://localhost:13201/api";

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Keeps the map's order, so the comparisons also check that nodes come out in the document's order
// (zeta before alpha in SkipRules).
Pairs pairs(const HostMap& hosts) { return Pairs(hosts.begin(), hosts.end()); }

// The text form splits at the first dot, collection before it and name after, so a name may itself
// hold dots or be empty. The object form needs both members, as text.
TEST(ResolveReference, BothFormsAndMalformedOnes) {
  struct Case {
    const char* name;
    Json reference;
    std::optional<SectionReference> expected;
  };
  const std::vector<Case> cases{
      {"object", kObjectReference, SectionReference{"node", "head"}},
      {"text", "node.head", SectionReference{"node", "head"}},
      {"text cut at the first dot", "node.head.example", SectionReference{"node", "head.example"}},
      {"text of another collection", "image.compute", SectionReference{"image", "compute"}},
      {"empty section name", "node.", SectionReference{"node", ""}},
      {"text without a dot", "head", std::nullopt},
      {"object without a name", Json{{"_reference_type", "node"}}, std::nullopt},
      {"object without a type", Json{{"_reference_name", "head"}}, std::nullopt},
      {"name not a text", Json{{"_reference_type", "node"}, {"_reference_name", 3}}, std::nullopt},
      {"number", 7, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_reference(c.reference), c.expected);
  }
}

class ServerUrl : public ::testing::Test {
 protected:
  void write_conf(const std::string& text) { std::ofstream(conf_) << text; }

  TempDir dir_{"kt-server-url"};
  fs::path conf_ = dir_.path() / "kt-serverd.conf";
};

TEST_F(ServerUrl, ServerNodeAddressWithThePortOfTheConfigurationFile) {
  write_conf("port: 13201\n");
  EXPECT_EQ(cluster_server_url(conf_, cluster()), "198.18.0.1:13201");
  const Json nodes{{"head", head_node()}};
  EXPECT_EQ(cluster_server_url(conf_, document(kObjectReference, nodes)), "10.1.0.1:13201");
  EXPECT_EQ(cluster_server_url(conf_, document("node.head", nodes)), "10.1.0.1:13201");
  write_conf("port: '14001'\n");
  EXPECT_EQ(cluster_server_url(conf_, document("node.head", nodes)), "10.1.0.1:14001");
  EXPECT_EQ(local_server_url(conf_), "localhost:14001");
}

// Each case breaks one link between the reference and the address. "nodes.head" names a collection
// the document lacks.
TEST_F(ServerUrl, AnyGapInTheChainGivesNoValue) {
  write_conf("port: 13201\n");
  auto without = [](const char* member) {
    Json head = head_node();
    head.erase(member);
    return head;
  };
  Json no_ip = head_node();
  no_ip["ethernet"]["eth0"].erase("ipaddress");
  Json unknown_default = head_node();
  unknown_default["default_ethernet"] = "eth7";
  struct Case {
    const char* name;
    Json config;
  };
  const std::vector<Case> cases{
      {"no ipaddress on the default interface", document("node.head", {{"head", no_ip}})},
      {"no default_ethernet", document("node.head", {{"head", without("default_ethernet")}})},
      {"no ethernet map", document("node.head", {{"head", without("ethernet")}})},
      {"default interface not in the map", document("node.head", {{"head", unknown_default}})},
      {"server node not in the document", document("node.other", {{"head", head_node()}})},
      {"reference to a missing collection", document("nodes.head", {{"head", head_node()}})},
      {"unreadable reference", document("head", {{"head", head_node()}})},
      {"no reference",
       Json{{"config", {{"global", Json::object()}}}, {"node", {{"head", head_node()}}}}},
      {"no global section", Json{{"config", Json::object()}, {"node", {{"head", head_node()}}}}},
      {"no config collection", Json{{"node", {{"head", head_node()}}}}},
      {"empty document", Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_node_address(c.config), std::nullopt);
    EXPECT_EQ(cluster_server_url(conf_, c.config), std::nullopt);
  }
}

// Without a port, there is no URL, even though the server node's address resolves, as the last
// check shows.
TEST_F(ServerUrl, NoPortNoAddress) {
  EXPECT_EQ(cluster_server_url(conf_, cluster()), std::nullopt);  // no file
  write_conf("tmpdir: /scratch\n");
  EXPECT_EQ(cluster_server_url(conf_, cluster()), std::nullopt);
  write_conf("");
  EXPECT_EQ(cluster_server_url(conf_, cluster()), std::nullopt);
  write_conf("port: 13201\n");
  EXPECT_EQ(server_node_address(cluster()), "198.18.0.1");
}

TEST(NodeList, ActiveComputeNodesOfTheClusterDocument) {
  const HostMap hosts = get_node_list(ServerLink(options(), kUrl), cluster());
  // head is the server, node03 and node05 are not "Active", node06 has an empty host name;
  // node04 is reached by the host name of its default interface eth1.
  const Pairs expected{{"node01", "node01"}, {"node02", "node02"}, {"node04", "gpu04"}};
  EXPECT_EQ(pairs(hosts), expected);
  EXPECT_EQ(Json(hosts), Json::parse(R"({"node01": "node01", "node02": "node02",
                                         "node04": "gpu04"})"));
}

// Kept: nodes whose status is absent or exactly "Active", and whose default interface is in the
// map with a non-empty host name. The server node, "active" in lower case, a null status, a
// missing host name, a default interface not in the map, and no default_ethernet are all skipped.
// Both reference forms must give the same list.
TEST(NodeList, SkipRules) {
  auto one = [](const char* host) {
    return Json{{"eth0", {{"hostname", host}, {"ipaddress", "10.1.0.9"}}}};
  };
  const Json nodes{
      {"zeta", node(nullptr, "eth0", one("zeta-h"))},
      {"head", head_node()},
      {"alpha", node("Active", "eth0", one("alpha-h"))},
      {"lower", node("active", "eth0", one("lower-h"))},
      {"nullstatus", node(Json(nullptr), "eth0", one("x"))},
      {"down", node("Inactive", "eth0", one("down-h"))},
      {"empty", node("Active", "eth0", one(""))},
      {"nohost", node("Active", "eth0", {{"eth0", {{"ipaddress", "10.1.0.5"}}}})},
      {"other-if", node("Active", "eth1", one("other-h"))},
      {"no-default", Json{{"ethernet", one("nd-h")}}},
      {"mid", node(nullptr, "eth0", one("mid-h"))},
  };
  // A status given as null is present and not "Active".
  Json with_null = nodes;
  with_null["nullstatus"]["status"] = nullptr;
  const Pairs expected{{"zeta", "zeta-h"}, {"alpha", "alpha-h"}, {"mid", "mid-h"}};
  // Both reference forms name the same server node, so each must give the same list in the same
  // order.
  for (const Json& reference : {Json(kObjectReference), Json("node.head")}) {
    SCOPED_TRACE(reference.dump());
    const HostMap hosts =
        get_node_list(ServerLink(options(), kUrl), document(reference, with_null));
    EXPECT_EQ(pairs(hosts), expected);
  }
}

// When the reference names another collection, no node is taken as the server, so "head" stays in
// the list. With a node reference it is dropped, and a null node collection gives an empty list.
TEST(NodeList, ServerReferenceToAnotherCollectionTakesNoNodeForTheServer) {
  const Json nodes{{"head", head_node()}};
  const HostMap hosts = get_node_list(ServerLink(options(), kUrl), document("image.head", nodes));
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts.at("head"), "head");
  EXPECT_TRUE(get_node_list(ServerLink(options(), kUrl), document("node.head", nodes)).empty());
  EXPECT_TRUE(get_node_list(ServerLink(options(), kUrl), document("node.head", nullptr)).empty());
}

TEST(NodeList, DebugLinesArePlainLinesOnStandardOutputInBothModes) {
  const Json nodes{
      {"head", head_node()},
      {"n1", node("Active", "eth0", {{"eth0", {{"hostname", "n1-h"}}}})},
      {"n2", node("Inactive", "eth0", {{"eth0", {{"hostname", "n2-h"}}}})},
      {"n3", node(nullptr, "eth0", {{"eth0", {{"hostname", ""}}}})},
  };
  // n3 has no status line. Its empty host name ends its checks after "Checking hostnames" without
  // a "Found" line or a skipping line.
  const std::string expected =
      "Checking node head..\n"
      "head is the server node, skipping..\n"
      "Checking node n1..\n"
      "Checking hostnames for n1..\n"
      "Found hostname n1-h for n1..\n"
      "Checking node n2..\n"
      "n2 is inactive, skipping..\n"
      "Checking node n3..\n"
      "Checking hostnames for n3..\n";
  // The debug lines are the same plain text on standard output in JSON mode too, and nothing goes
  // to standard error; without debug, nothing is printed.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    const auto run = run_in_child([&] {
      get_node_list(ServerLink(options(true, json), kUrl), document("node.head", nodes));
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
  const auto quiet = run_in_child(
      [&] { get_node_list(ServerLink(options(false), kUrl), document("node.head", nodes)); });
  EXPECT_EQ(quiet.out, "");
}

// A missing config.global, or a missing server node reference, ends the child with code 1. In text
// mode the message goes to standard error. In JSON mode it goes to standard output as a
// server-error stage object, with nothing on standard error.
TEST(NodeList, MissingServerSettingsEndTheRun) {
  struct Case {
    const char* name;
    Json config;
    const char* message;
  };
  const std::vector<Case> cases{
      {"no global", Json{{"config", {{"ssh", Json::object()}}}, {"node", Json::object()}},
       "kt-serverd is missing config.global"},
      {"no config collection", Json{{"node", Json::object()}},
       "kt-serverd is missing config.global"},
      {"no server node", Json{{"config", {{"global", {{"ssh_agent", true}}}}}},
       "kt-serverd is missing config.global.kt-serverd-node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = run_in_child([&] { get_node_list(ServerLink(options(), kUrl), c.config); });
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, std::string(c.message) + "\n");
    const auto json =
        run_in_child([&] { get_node_list(ServerLink(options(false, true), kUrl), c.config); });
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.out,
              R"({"stage": "server-error", "stderr": ")" + std::string(c.message) + "\"}\n");
    EXPECT_EQ(json.err, "");
  }
}

// ssh_agent is true when it is absent, and follows the setting when it is given; the fixture
// document ends up true.
TEST(SshAgent, TrueUnlessSetOtherwise) {
  struct Case {
    const char* name;
    Json global;
    bool expected;
  };
  const std::vector<Case> cases{
      {"absent", Json{{"kt-serverd-node", "node.head"}}, true},
      {"true", Json{{"ssh_agent", true}}, true},
      {"false", Json{{"ssh_agent", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_ssh_agent(ServerLink(options(), kUrl), Json{{"config", {{"global", c.global}}}}),
              c.expected);
  }
  EXPECT_TRUE(get_ssh_agent(ServerLink(options(), kUrl), cluster()));
}

// A missing file, an empty file or one that holds only comments gives an empty object. Values keep
// their YAML types (port is a number), and malformed YAML throws.
TEST(ClientSettings, MissingOrEmptyFileHasNoMembers) {
  TempDir dir("kt-client-conf");
  const fs::path conf = dir.path() / "kt-client.conf";
  EXPECT_EQ(read_client_settings(conf), Json::object());
  std::ofstream(conf) << "";
  EXPECT_EQ(read_client_settings(conf), Json::object());
  std::ofstream(conf) << "# nothing set\n";
  EXPECT_EQ(read_client_settings(conf), Json::object());
  std::ofstream(conf) << "tmpdir: /scratch/kt\nport: 13202\n";
  EXPECT_EQ(read_client_settings(conf), Json::parse(R"({"tmpdir": "/scratch/kt", "port": 13202})"));
  std::ofstream(conf) << "tmpdir: [unclosed\n";
  EXPECT_THROW(read_client_settings(conf), std::runtime_error);
}

// The callback is never called here. A missing section or collection gives an empty object, not an
// error.
TEST(ClientLite, GetSegmentGivesTheSectionOrAnEmptyMap) {
  const KTClientLite client(cluster(), [](std::string_view, const Json&) { return Json(); });
  EXPECT_EQ(client.get_segment("config", "ssh"),
            Json::parse(R"({"kt_remoted_key_type": "ed25519", "kt_remoted_user": "root"})"));
  EXPECT_EQ(client.get_segment("node", "node04")["default_ethernet"], "eth1");
  EXPECT_EQ(client.get_segment("config", "missing"), Json::object());
  EXPECT_EQ(client.get_segment("missing", "ssh"), Json::object());
}

// What the callback saw on each call: the link's URL and debug flag, the endpoint, the posted data
// and the failure stage.
struct Recorded {
  std::string url;
  bool debug = false;
  std::string endpoint;
  Json data;
  Stage stage = Stage::UserError;
};

// The callback answers every call with success and a port, and records each call into a list
// shared with the test.
TEST(ClientLite, SignRequestCarriesAllFiveMembersThroughTheCallback) {
  auto calls = std::make_shared<std::vector<Recorded>>();
  auto callback = [calls](ServerLink state, std::string_view endpoint, const PostOptions& o) {
    calls->push_back({state.url, state.args.debug, std::string(endpoint), o.data, o.failure.stage});
    return Json{{"success", true}, {"response", {{"kt_remoted_port", 2222}}}};
  };
  std::unique_ptr<KTClientLite> client;
  {
    // The adapter keeps what it needs of a run state that is gone by the time it is used.
    auto state =
        std::make_unique<StartState>(StartState{options(true), "http://10.0.0.5:13201/api"});
    client = std::make_unique<KTClientLite>(make_config(*state, cluster(), callback));
  }
  // The callback's answer is returned unchanged.
  const Json answer = client->remoted_sign_ssh("ssh-ed25519", "AAAAC3Nza");
  EXPECT_EQ(answer, Json::parse(R"({"success": true, "response": {"kt_remoted_port": 2222}})"));
  // The second call gives all three optional members, so both the defaults and the given values
  // can be checked.
  client->remoted_sign_ssh(
      "ssh-rsa", "AAAAB3Nza",
      {.command = "/usr/bin/true", .username = "root", .comment = "push to node[01-02]"});
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_EQ((*calls)[0].url, "http://10.0.0.5:13201/api");
  EXPECT_TRUE((*calls)[0].debug);
  EXPECT_EQ((*calls)[0].endpoint, "remoted/sign_ssh");
  EXPECT_EQ((*calls)[0].stage, Stage::ServerError);
  // Unset optional members are sent as null, and the members keep the order key_type, public_key,
  // command, username, comment.
  EXPECT_EQ((*calls)[0].data.dump(), R"({"key_type":"ssh-ed25519","public_key":"AAAAC3Nza",)"
                                     R"("command":null,"username":null,"comment":null})");
  EXPECT_EQ((*calls)[1].data.dump(), R"({"key_type":"ssh-rsa","public_key":"AAAAB3Nza",)"
                                     R"("command":"/usr/bin/true","username":"root",)"
                                     R"("comment":"push to node[01-02]"})");
  // Reading sections still works from the document given to make_config after the run state is
  // gone.
  EXPECT_EQ(client->get_segment("config", "ssh")["kt_remoted_key_type"], "ed25519");
}

}  // namespace
}  // namespace kt::upgrade
