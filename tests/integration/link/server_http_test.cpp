// The server API client against a loopback server that seals and opens bodies with the
// real munge and unmunge commands, next to a real munged.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "fixtures/http_server/http_server.hpp"
#include "fixtures/munged/munged.hpp"
#include "kt/host/env.hpp"
#include "kt/link/munge.hpp"
#include "kt/link/nodes.hpp"
#include "kt/host/utilities.hpp"

namespace {

namespace fs = std::filesystem;
using kt::Json;
using kt::testing::Clock;
using kt::testing::LoopbackHttpServer;
using kt::testing::Munged;
using kt::testing::RefusingPort;
using kt::testing::SilentPort;

// KT_ROOT of this process: a temporary tree whose version file the tests write.
const fs::path& version_file() {
  // Static locals: the temporary root and the KT_ROOT setting are made once per process, on the
  // first call, and shared by every test.
  static const kt::testing::TempDir root("kt-http-root");
  static const fs::path file = [] {
    ::setenv("KT_ROOT", root.path().c_str(), 1);
    // KT_ROOT must be read after setenv; if it already resolves elsewhere the version file would
    // land where the client never looks, so the tests stop here. Both sides are compared in
    // canonical form.
    if (kt::KT_ROOT() != fs::canonical(root.path())) throw std::logic_error("KT_ROOT was fixed");
    // The directory must exist before install_version writes into it.
    fs::create_directories(kt::KT_LIBEXEC());
    return kt::KT_LIBEXEC() / "version";
  }();
  return file;
}

// A version is written with a trailing newline, which the header checks expect to be gone; nullopt
// removes the file so that no header is sent.
void install_version(const std::optional<std::string>& version) {
  if (version) {
    std::ofstream(version_file()) << *version << "\n";
  } else {
    fs::remove(version_file());
  }
}

// Elapsed wall time in seconds as a double, for the time-out bounds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

const std::string BIG(700000, 'x');  // more than one MUNGE piece

Json routes() {
  // answer builds a route that replies with the given JSON, sealed or plain, with a status of 200
  // unless given; body builds one that replies with a literal text.
  auto answer = [](Json json, bool seal, int status = 200) {
    return Json{{"json", std::move(json)}, {"seal", seal}, {"status", status}};
  };
  auto body = [](const char* text) { return Json{{"body", text}}; };
  // Route options as the tests below use them: echo routes report the request they saw, seal
  // answers with an envelope, hang gives no answer, truncate breaks the answer off, body_size
  // sends a body of that many bytes, socket seals with the daemon at that path, and damage_piece
  // spoils one piece.
  return Json{
      {"/api/echo", {{"echo", true}, {"seal", true}}},
      {"/api/plain-echo", {{"echo", true}}},
      {"/v2/echo", {{"echo", true}, {"seal", true}}},
      {"/api/hang", {{"hang", true}}},
      {"/api/truncated", {{"json", {{"error", false}}}, {"truncate", true}}},
      {"/api/list", answer({{"error", false}, {"message", {1, 2}}}, true)},
      {"/api/plain-list", answer({{"error", false}, {"message", {1, 2}}}, false)},
      {"/api/down", answer({{"error", true}, {"message", "down"}}, false, 503)},
      {"/api/sealed-error", answer({{"error", true}, {"message", "boom"}}, true, 500)},
      {"/api/success", answer({{"success", true}}, true)},
      {"/api/stats", answer({{"success", true}, {"stats", {{"n", 1}}}}, true)},
      {"/api/no-success", answer({{"stats", 1}}, false)},
      {"/api/unsuccessful",
       answer({{"success", false}, {"error", false}, {"message", "m"}}, false)},
      {"/api/error-only", answer({{"error", true}}, true)},
      {"/api/error-null", answer({{"error", nullptr}, {"message", "m"}}, false)},
      {"/api/message-null", answer({{"error", false}, {"message", nullptr}}, false)},
      {"/api/zero", answer({{"error", 0}, {"message", "m"}}, false)},
      {"/api/big", answer({{"error", false}, {"message", BIG}}, true)},
      {"/api/not-json", body("<html>down</html>")},
      {"/api/largest", {{"body_size", std::size_t{64} << 20}}},
      {"/api/oversized", {{"body_size", (std::size_t{64} << 20) + 1}}},
      {"/api/array", body("[1, 2]")},
      {"/api/empty", body("")},
      {"/api/null", body("null")},
      {"/api/foreign",
       {{"json", {{"error", false}, {"message", "m"}}},
        {"seal", true},
        {"socket", "/run/munge/foreign.socket"}}},
      {"/api/damaged",
       {{"json", {{"error", false}, {"message", BIG}}}, {"seal", true}, {"damage_piece", 1}}},
  };
}

// What the echo routes report: the request as the server saw it, its body opened by the
// unmunge command.
Json echoed(const kt::HttpResponse& response) {
  // The echo answer is sealed too, so it is opened here before its message is read.
  const auto opened = kt::unmunge(response.body);
  // Throwing turns an unopenable or non-JSON echo into a test failure that shows the text.
  if (opened.failed) throw std::runtime_error(opened.error);
  const auto answer = kt::decode(opened.value);
  if (!answer) throw std::runtime_error("echo is not JSON: " + opened.value);
  return (*answer)["message"];
}

std::optional<std::string> header(const Json& request, const std::string& name) {
  // A response is built only to reuse its header lookup on the echoed [name, value] pairs.
  kt::HttpResponse seen;
  for (const auto& pair : request["headers"]) seen.headers.emplace_back(pair[0], pair[1]);
  return seen.header(name);
}

class ServerHttp : public ::testing::Test {
 protected:
  // Every test starts from this version, since some tests change or remove the file.
  void SetUp() override { install_version("2.24.05-12"); }

  std::string url(const std::string& path) const { return server.url(path); }

  // munged is declared before the server, so it is started first and stopped last.
  Munged munged;
  LoopbackHttpServer server{routes()};
};

TEST_F(ServerHttp, PostSealsTheJsonBodyAndSendsTheVersion) {
  struct Case {
    const char* name;
    kt::HttpPostOptions options;
    std::string path;
    std::optional<std::string> payload;  // as opened by the server; nullopt: not an envelope
    std::string body;                    // when not an envelope
    int pieces;
  };
  // Post options carrying the given data, secure unless told otherwise.
  const auto with = [](Json data, bool secure = true) {
    return kt::HttpPostOptions{.secure = secure, .data = std::move(data)};
  };
  const Case cases[] = {
      {"no data option", kt::HttpPostOptions{}, "/api/echo", "{}", "", 1},
      {"data", with({{"name", "\u00e9t\u00e9"}, {"n", {1, 2}}}), "/api/echo",
       R"({"name": "\u00e9t\u00e9", "n": [1, 2]})", "", 1},
      {"data larger than a piece", with({{"big", BIG}}), "/api/echo", R"({"big": ")" + BIG + "\"}",
       "", 2},
      {"not secure", with({{"a", 1}}, false), "/api/plain-echo", std::nullopt, R"({"a": 1})", 0},
      {"data of no value", with(nullptr), "/api/echo", std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto posted = kt::http_post(url(c.path), c.options);
    ASSERT_FALSE(posted.failed) << posted.error;
    EXPECT_EQ(posted.value.status, 200);
    const Json request = echoed(posted.value);
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(header(request, "Kt-Version"), "2.24.05-12");
    // Neither a Content-Type nor an Expect header goes out with the body.
    EXPECT_EQ(header(request, "Content-Type"), std::nullopt);
    EXPECT_EQ(header(request, "Expect"), std::nullopt);
    if (c.payload) {
      ASSERT_TRUE(request["opened"].is_object()) << request.dump();
      EXPECT_EQ(request["opened"]["payload"], *c.payload);
      EXPECT_EQ(request["opened"]["pieces"], c.pieces);
      // The first piece was sealed by root.
      EXPECT_EQ(request["opened"]["uids"][0], 0);
    } else {
      EXPECT_TRUE(request["opened"].is_null());
      EXPECT_EQ(request["body"], c.body);
    }
  }
}

TEST_F(ServerHttp, TheVersionHeaderFollowsTheVersionFileAtEveryCall) {
  // Pairs of installed version and expected header; an empty file sends an empty header, which
  // differs from having no file.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"2.24.05-12", "2.24.05-12"},
      {"2.25.01-3", "2.25.01-3"},
      {std::nullopt, std::nullopt},  // no version installed: no header at all
      {"", ""},
  };
  for (const auto& [installed, sent] : cases) {
    SCOPED_TRACE(installed.value_or("<none>"));
    install_version(installed);
    const auto posted = kt::http_post(url("/api/echo"));
    ASSERT_FALSE(posted.failed) << posted.error;
    EXPECT_EQ(header(echoed(posted.value), "Kt-Version"), sent);
    // The GET is checked as well, so both methods must reread the file.
    EXPECT_EQ(header(echoed(kt::http_get(url("/api/echo"))), "Kt-Version"), sent);
  }
}

TEST_F(ServerHttp, NodeIsOfflineWhenNoConnectionCanBeMade) {
  const RefusingPort refusing;
  const SilentPort silent;
  // A refused connection and one that never completes both count as offline, with or without debug
  // output.
  for (const auto& address : {refusing.address(), silent.address()}) {
    for (const int debug_level : {0, 1}) {
      SCOPED_TRACE(address);
      const auto start = Clock::now();
      const auto posted =
          kt::http_post("http://" + address + "/api/x", {.debug_level = debug_level});
      EXPECT_TRUE(posted.failed);
      EXPECT_EQ(posted.error, "Node is offline");
      // The connect time-out (1 s) ends the wait, long before curl's own minutes; a loaded
      // machine may take three times as long and two seconds more.
      EXPECT_LT(seconds_since(start), 1 * 3 + 2);
    }
  }
  const auto start = Clock::now();
  EXPECT_EQ(kt::http_post("http://" + silent.address() + "/api/x").error, "Node is offline");
  // The silent port really waits out the connect time-out instead of failing at once.
  EXPECT_GE(seconds_since(start), 0.9);
}

TEST_F(ServerHttp, ASilentAnswerRunsIntoTheReadTimeOut) {
  // Of the time-out pair the second member is the read limit, 0.5 s here.
  const auto quick = kt::http_post(url("/api/hang"), {.timeout = {1, 0.5}});
  EXPECT_TRUE(quick.failed);
  EXPECT_NE(quick.error, "Node is offline");
  EXPECT_NE(quick.error.find("Read timed out"), std::string::npos) << quick.error;
  // Without debug output the error is a single line.
  EXPECT_EQ(quick.error.find('\n'), std::string::npos) << quick.error;

  const auto traced = kt::http_post(url("/api/hang"), {.debug_level = 1, .timeout = {1, 0.5}});
  EXPECT_TRUE(traced.failed);
  // With debug output the error spans several lines and names the URL.
  EXPECT_NE(traced.error.find('\n'), std::string::npos) << traced.error;
  EXPECT_NE(traced.error.find(url("/api/hang")), std::string::npos) << traced.error;

  // By default the answer may stay silent for 3 s.
  const auto start = Clock::now();
  const auto waited = kt::http_post(url("/api/hang"));
  EXPECT_TRUE(waited.failed);
  EXPECT_NE(waited.error.find("Read timed out"), std::string::npos) << waited.error;
  EXPECT_GE(seconds_since(start), 2.9);
  // Upper bound: 3 s times 3 plus 2, so 11 s.
  EXPECT_LT(seconds_since(start), 3 * 3 + 2);
}

TEST_F(ServerHttp, ABrokenAnswerIsAFailureWithItsDescription) {
  const auto posted = kt::http_post(url("/api/truncated"));
  EXPECT_TRUE(posted.failed);
  EXPECT_NE(posted.error, "Node is offline");
  EXPECT_FALSE(posted.error.empty());
  EXPECT_EQ(posted.error.find('\n'), std::string::npos) << posted.error;

  const auto traced = kt::http_post(url("/api/truncated"), {.debug_level = 1});
  EXPECT_TRUE(traced.failed);
  // The debug error holds the short description and the URL.
  EXPECT_NE(traced.error.find(posted.error), std::string::npos) << traced.error;
  EXPECT_NE(traced.error.find(url("/api/truncated")), std::string::npos) << traced.error;
}

// An answer past 64 MiB is a failed call, not memory without end; 64 MiB itself is taken.
TEST_F(ServerHttp, AnswersAreBoundedAt64MiB) {
  const auto largest = kt::http_post(url("/api/largest"));
  ASSERT_FALSE(largest.failed) << largest.error;
  EXPECT_EQ(largest.value.body.size(), std::size_t{64} << 20);

  const auto oversized = kt::http_post(url("/api/oversized"));
  EXPECT_TRUE(oversized.failed);
  EXPECT_EQ(oversized.error, "the answer is larger than 64 MiB");
}

TEST_F(ServerHttp, PostHandsBackAnswersOfAnyStatus) {
  const auto posted = kt::http_post(url("/api/sealed-error"));
  ASSERT_FALSE(posted.failed) << posted.error;
  EXPECT_EQ(posted.value.status, 500);
  // Status 500 is not a failed call, and the sealed body can still be opened.
  const auto opened = kt::unmunge(posted.value.body);
  ASSERT_FALSE(opened.failed) << opened.error;
  EXPECT_EQ(kt::decode(opened.value), Json({{"error", true}, {"message", "boom"}}));
}

TEST_F(ServerHttp, WithMungedDownNoSealedBodyIsSent) {
  munged.stop();
  const auto posted = kt::http_post(url("/api/echo"));
  // With munged stopped the post fails before any request is sent.
  EXPECT_TRUE(posted.failed);
  EXPECT_TRUE(
      posted.error.starts_with("Cannot MUNGE data to send to server: Cannot encrypt data: "))
      << posted.error;
  const auto called = kt::http_api(server.address(), "echo");
  EXPECT_TRUE(called.failed);
  // http_api for "echo" fails with the very same text, since it posts to /api/echo.
  EXPECT_EQ(called.error, posted.error);
  // No request reached the server.
  EXPECT_TRUE(server.requests().empty());

  const auto plain = kt::http_post(url("/api/plain-echo"), {.secure = false});
  ASSERT_FALSE(plain.failed) << plain.error;
  // A plain post still works and is the only request the server saw.
  EXPECT_EQ(server.requests().size(), 1u);
}

// The failure value the API gives for an answer of the wrong shape.
Json invalid(const std::string& detail) {
  return {{"error", true}, {"message", "Invalid format: " + detail}};
}

TEST_F(ServerHttp, ApiAnswersAreJudgedByTheFirstRuleThatApplies) {
  const Munged foreign("/run/munge/foreign.socket");
  const Json success = {{"success", true}};
  const Json stats = {{"success", true}, {"stats", {{"n", 1}}}};
  struct Case {
    std::string path;
    kt::HttpApiOptions options;
    bool failed;
    Json value;  // a text ending in "..." is matched as a prefix
  };
  // Each row gives route, options and the expected error or value: with raw the whole answer
  // object comes back, a success answer without raw is refused with its keys listed, error 0
  // counts as no error so zero yields its message "m", and any body that is not a JSON object
  // gives "No response was given".
  const Case cases[] = {
      {"list", {}, false, {1, 2}},
      {"plain-list", {}, false, {1, 2}},
      {"down", {}, true, "down"},
      {"sealed-error", {}, true, "boom"},
      {"big", {}, false, BIG},
      {"success", {.raw = true}, false, success},
      {"success", {}, true, invalid("['success']")},
      {"stats", {.raw = true}, false, stats},
      {"stats", {}, true, invalid("['success', 'stats']")},
      {"stats", {.simple = true}, true, invalid("['success', 'stats']")},
      {"no-success", {.raw = true}, true, {{"stats", 1}}},
      {"unsuccessful",
       {.raw = true},
       true,
       {{"success", false}, {"error", false}, {"message", "m"}}},
      {"error-only", {.simple = true}, true, {{"error", true}}},
      {"error-only", {}, true, invalid("No message was given")},
      {"error-null", {}, true, invalid("['error', 'message']")},
      {"message-null", {}, true, invalid("No message was given")},
      {"message-null", {.simple = true}, false, {{"error", false}, {"message", nullptr}}},
      {"zero", {}, false, "m"},
      {"not-json", {}, true, invalid("No response was given")},
      {"array", {}, true, invalid("No response was given")},
      {"empty", {}, true, invalid("No response was given")},
      {"null", {}, true, invalid("No response was given")},
      {"not-json", {.raw = true}, true, invalid("No response was given")},
      {"missing", {}, true, "no route"},
      {"foreign", {}, true, "Cannot decrypt data: ..."},
      {"damaged", {}, true, "Cannot decrypt data: ..."},
      {"list", {.post = false}, false, {1, 2}},
      {"sealed-error", {.post = false}, true, "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.options.raw ? " raw" : "") + (c.options.simple ? " simple" : "") +
                 (c.options.post ? "" : " GET"));
    const auto called = kt::http_api(server.address(), c.path, c.options);
    EXPECT_EQ(called.failed, c.failed);
    // A failure is compared by its error JSON, a success by its value.
    const Json& value = called.failed ? called.error : called.value;
    if (c.value.is_string() && c.value.get<std::string>().ends_with("...")) {
      const auto prefix = c.value.get<std::string>();
      ASSERT_TRUE(value.is_string()) << value.dump();
      // The three dots are dropped and the rest is matched as a prefix.
      EXPECT_TRUE(value.get<std::string>().starts_with(prefix.substr(0, prefix.size() - 3)))
          << value.dump();
    } else {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST_F(ServerHttp, ApiCallsSendTheirDataToTheirUrl) {
  struct Case {
    std::string path;
    kt::HttpApiOptions options;
    std::string method;
    std::string url_path;
    std::optional<std::string> payload;
  };
  // The path is joined to the base, api by default, so base v2 gives /v2/echo; a GET carries no
  // body even when data is given.
  const Case cases[] = {
      {"echo", {}, "POST", "/api/echo", "{}"},
      {"echo", {.data = {{"branches", true}}}, "POST", "/api/echo", R"({"branches": true})"},
      {"echo", {.post = false, .data = {{"branches", true}}}, "GET", "/api/echo", std::nullopt},
      {"echo", {.base = "v2"}, "POST", "/v2/echo", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_path + " " + c.method);
    const auto called = kt::http_api(server.address(), c.path, c.options);
    ASSERT_FALSE(called.failed) << called.error.dump();
    EXPECT_EQ(called.value["method"], c.method);
    EXPECT_EQ(called.value["path"], c.url_path);
    EXPECT_EQ(header(called.value, "Kt-Version"), "2.24.05-12");
    if (c.payload) {
      EXPECT_EQ(called.value["opened"]["payload"], *c.payload);
    } else {
      EXPECT_EQ(called.value["body"], "");
    }
  }
}

TEST_F(ServerHttp, ApiFailuresToConnectAreDescribed) {
  const RefusingPort refusing;
  // A POST that cannot connect gives the offline message.
  EXPECT_EQ(kt::http_api(refusing.address(), "x").error, "Node is offline");

  // A GET has no offline rule of its own: the failure is described.
  const auto got = kt::http_api(refusing.address(), "x", {.post = false});
  EXPECT_TRUE(got.failed);
  ASSERT_TRUE(got.error.is_string());
  const auto line = got.error.get<std::string>();
  EXPECT_NE(line, "Node is offline");
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;

  const auto traced = kt::http_api(refusing.address(), "x", {.post = false, .debug_level = 1});
  EXPECT_TRUE(traced.failed);
  const auto trace = traced.error.get<std::string>();
  // The debug description holds the plain one and the full URL.
  EXPECT_NE(trace.find(line), std::string::npos) << trace;
  EXPECT_NE(trace.find("http://" + refusing.address() + "/api/x"), std::string::npos) << trace;
}

TEST_F(ServerHttp, GetLetsItsFailuresReachTheCaller) {
  const RefusingPort refusing;
  // http_get throws HttpError instead of returning a result; offline() tells a refused connection
  // apart.
  try {
    kt::http_get("http://" + refusing.address() + "/api/x");
    ADD_FAILURE() << "no failure";
  } catch (const kt::HttpError& e) {
    EXPECT_TRUE(e.offline());
  }

  struct Case {
    const char* name;
    kt::HttpGetOptions options;
  };
  // The second case shows the timeout pair taking precedence over the 30 s client settings.
  const Case cases[] = {
      {"client_read_timeout", {.client_read_timeout = 0.5}},
      {"timeout over both",
       {.client_timeout = 30, .client_read_timeout = 30, .timeout = kt::HttpTimeout{1, 0.5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    try {
      kt::http_get(url("/api/hang"), c.options);
      ADD_FAILURE() << "no failure";
    } catch (const kt::HttpError& e) {
      EXPECT_FALSE(e.offline());
      EXPECT_NE(std::string(e.what()).find("Read timed out"), std::string::npos) << e.what();
    }
    // Within the 0.5 s read limit (x 3 + 2 s for a loaded machine), far below the 30 s ones.
    EXPECT_LT(seconds_since(start), 0.5 * 3 + 2);
  }

  const auto answer = kt::http_get(url("/api/sealed-error"));
  // A 500 answer comes back from http_get without throwing.
  EXPECT_EQ(answer.status, 500);
}

}  // namespace
