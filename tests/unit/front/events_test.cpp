/*
 * Tests the event output of jprint and jquit and the stage catalogue behind it. Each call runs in
 * a child process through run_in_child, so standard output, standard error and exit code are
 * captured even when jquit ends the process. In JSON mode each call writes one event object to
 * standard output: "stage" first, the caller's extra members next, and the message under "stdout"
 * or "stderr". Debug mode switches to an indented form, in which jquit splits the message into a
 * list of lines. Text mode writes only the message. The stage catalogue, capitalize, stage_title
 * and split_lines are checked directly.
 */
#include "front/events.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/run_in_child.hpp"

using kt::Json;
using kt::testing::run_in_child;
using kt::upgrade::Args;
using kt::upgrade::Stage;

namespace {

// Builds Args with only json and debug set; every other option keeps its default.
Args mode(bool json, bool debug = false) {
  Args args;
  args.json = json;
  args.debug = debug;
  return args;
}

struct EventCase {
  const char* what;
  bool debug;
  std::string message;
  Stage stage;
  Json extra;
  // The exact bytes expected on standard output, including the trailing newline.
  std::string expected;  // standard output, exactly
};

}  // namespace

TEST(Jprint, JsonModeWritesOneEventPerMessage) {
  const EventCase cases[] = {
      {"bare progress", false, "Reloading systemd...", Stage::NotifyUser, Json::object(),
       R"({"stage": "notify-user", "stdout": "Reloading systemd..."})"
       "\n"},
      {"extra members keep their order and values", false, "Latest version detected: 2.24.05-12",
       Stage::LatestVersion, Json{{"version", "2.24.05-12"}, {"packages", {{"b", 1}, {"a", true}}}},
       R"({"stage": "latest-version", "version": "2.24.05-12", "packages": {"b": 1, "a": true}, )"
       R"("stdout": "Latest version detected: 2.24.05-12"})"
       "\n"},
      {"a caller's stdout is replaced in its place", false, "new", Stage::FromNode,
       Json{{"stdout", "old"}, {"node", "n01"}},
       R"({"stage": "from-node", "stdout": "new", "node": "n01"})"
       "\n"},
      {"a caller's stage member does not repeat", false, "x", Stage::ClientError,
       Json{{"stage", "ignored"}, {"node", "n02"}},
       R"({"stage": "client-error", "node": "n02", "stdout": "x"})"
       "\n"},
      {"non-ASCII is escaped", false, "Gr\u00f6\u00dfe \u2713 \U0001F600", Stage::NotifyUser,
       Json::object(),
       R"({"stage": "notify-user", "stdout": "Gr\u00f6\u00dfe \u2713 \ud83d\ude00"})"
       "\n"},
      {"a progress line end stays one text", false, "a\nb", Stage::NotifyUser, Json::object(),
       R"({"stage": "notify-user", "stdout": "a\nb"})"
       "\n"},
      {"debug gives the readable block", true, "Reloading systemd...", Stage::NotifyUser,
       Json::object(),
       "{\n    \"stage\":\"notify-user\",\n    \"stdout\":\"Reloading systemd...\"\n}\n"},
  };
  for (const auto& c : cases) {
    // Runs in a child so any exit and every byte written reach the test separately from its own
    // output.
    const auto run = run_in_child(
        [&] { kt::upgrade::jprint(mode(true, c.debug), c.message, c.stage, c.extra); });
    EXPECT_EQ(run.exit_code, 0) << c.what;
    EXPECT_EQ(run.out, c.expected) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
  }
}

TEST(Jquit, JsonModeWritesTheStopEventToStandardOutputAndExits) {
  // jquit writes the message under "stderr", yet the event goes to standard output, and err must
  // stay empty. Only under debug does a two-line message become a list.
  const EventCase cases[] = {
      {"plain stop", false, "No Kestrune packages installed", Stage::DetectPackages, Json::object(),
       R"({"stage": "detect-packages", "stderr": "No Kestrune packages installed"})"
       "\n"},
      {"two lines stay one text without debug", false, "first\nsecond", Stage::ServerError,
       Json::object(),
       R"({"stage": "server-error", "stderr": "first\nsecond"})"
       "\n"},
      {"two lines become a list under debug", true, "first\nsecond", Stage::ServerError,
       Json::object(),
       "{\n    \"stage\":\"server-error\",\n    \"stderr\":[\n        \"first\",\n"
       "        \"second\"\n    ]\n}\n"},
      {"a caller's stderr is replaced in its place", false, "Upgrade failed", Stage::ClientError,
       Json{{"stderr", "caller's"}, {"node", "n03"}},
       R"({"stage": "client-error", "stderr": "Upgrade failed", "node": "n03"})"
       "\n"},
  };
  for (const auto& c : cases) {
    const auto run =
        run_in_child([&] { kt::upgrade::jquit(mode(true, c.debug), c.message, c.stage, c.extra); });
    // Without an explicit code, jquit ends the process with exit code 1.
    EXPECT_EQ(run.exit_code, 1) << c.what;
    EXPECT_EQ(run.out, c.expected) << c.what;
    EXPECT_EQ(run.err, "") << c.what;
  }
}

TEST(Jquit, DebugListHasOneTextPerLineIncludingEmptyOnes) {
  const auto run = run_in_child([] {
    // The last argument, 3, becomes the exit code. "\r\n" counts as one line end, a blank line
    // stays as "", and the final newline adds no empty element, giving ["a","","b","c"].
    kt::upgrade::jquit(mode(true, true), "a\n\nb\r\nc\n", Stage::SystemicError,
                       Json{{"file", "/tmp/r.json"}}, 3);
  });
  EXPECT_EQ(run.exit_code, 3);
  // Parsing and re-dumping compactly checks member order and values without depending on the
  // indentation.
  const Json event = Json::parse(run.out);
  EXPECT_EQ(event.dump(),
            R"({"stage":"systemic-error","file":"/tmp/r.json","stderr":["a","","b","c"]})");
}

TEST(Events, TextModeWritesPlainLinesAndStopsOnlyToStandardError) {
  // In text mode, extra members are ignored and only the message plus a newline is written, with
  // or without debug.
  const auto progress = run_in_child([] {
    kt::upgrade::jprint(mode(false), "Reloading systemd...", Stage::NotifyUser,
                        Json{{"node", "n01"}});
    kt::upgrade::jprint(mode(false, true), "second", Stage::FromNode);
  });
  EXPECT_EQ(progress.exit_code, 0);
  EXPECT_EQ(progress.out, "Reloading systemd...\nsecond\n");
  EXPECT_EQ(progress.err, "");

  // A text-mode stop writes only the message to standard error and exits 1, with the same output
  // for both debug values.
  for (bool debug : {false, true}) {
    const auto stop = run_in_child([&] {
      kt::upgrade::jquit(mode(false, debug), "Please run command on the Kestrune server node",
                         Stage::DetectPackages, Json{{"node", "n01"}});
    });
    EXPECT_EQ(stop.exit_code, 1);
    EXPECT_EQ(stop.out, "");
    EXPECT_EQ(stop.err, "Please run command on the Kestrune server node\n");
  }
}

TEST(Events, BufferedOutputWrittenEarlierStaysEarlier) {
  // Standard output to a file is fully buffered: text already handed to stdio must not be
  // overtaken by an event line.
  const auto run = run_in_child([] {
    std::fputs("earlier text\n", stdout);
    kt::upgrade::jprint(mode(true), "event", Stage::NotifyUser);
    std::fputs("later text\n", stdout);
  });
  // The event line must sit between the two stdio writes, exactly as written in order.
  EXPECT_EQ(run.out,
            "earlier text\n"
            R"({"stage": "notify-user", "stdout": "event"})"
            "\nlater text\n");
}

TEST(Events, MessageWithoutJsonFormIsReportedAndTheRunGoesOn) {
  // A message the encoder cannot turn into JSON.
  const std::string bad = "bad \xff bytes";
  const auto progress = run_in_child([&] {
    kt::upgrade::jprint(mode(true), bad, Stage::NotifyUser, Json{{"node", "n01"}});
    kt::upgrade::jprint(mode(true), "after", Stage::NotifyUser);
  });
  EXPECT_EQ(progress.exit_code, 0);
  // The failed event is dropped from standard output, the following event is still written, and
  // the process exits 0.
  EXPECT_EQ(progress.out, R"({"stage": "notify-user", "stdout": "after"})"
                          "\n");
  // The report lists the event's members as "key: value" pairs in event order, with the raw
  // message last.
  EXPECT_EQ(progress.err,
            "Failed to encode message:\nstage: notify-user, node: n01, stdout: " + bad + "\n");

  // Under debug the message was already split into a list, so the report shows "stderr: [". jquit
  // still exits with its code and writes nothing to standard output.
  const auto stop = run_in_child(
      [&] { kt::upgrade::jquit(mode(true, true), bad, Stage::ServerError, Json::object(), 1); });
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.out, "");
  EXPECT_EQ(stop.err.rfind("Failed to encode message:\nstage: server-error, stderr: [", 0), 0u)
      << stop.err;
}

TEST(StageCatalogue, ListsEveryStageInOrderWithItsTitle) {
  // The wire contract, written out: every wire value with its title, in catalogue order.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"user-error", "User Error"},
      {"systemic-error", "Systemic Error"},
      {"detect-packages", "Detect Packages"},
      {"notify-user", "Notify User"},
      {"latest-version", "Latest Version"},
      {"selected-version", "Selected Version"},
      {"upgrade-server-error", "Upgrade Server Error"},
      {"upgrade-checking", "Upgrade Checking"},
      {"upgrade-downloading", "Upgrade Downloading"},
      {"upgrade-verifying", "Upgrade Verifying"},
      {"upgrade-download-complete", "Upgrade Download Complete"},
      {"upgrade-start", "Upgrade Start"},
      {"server-error", "Server Error"},
      {"server-versions", "Server Versions"},
      {"server-upgrade-packages", "Server Upgrade Packages"},
      {"waiting-for-server", "Waiting For Server"},
      {"server-client-pivot", "Server Client Pivot"},
      {"client-error", "Client Error"},
      {"from-node", "From Node"},
      {"client-upgrade-complete", "Client Upgrade Complete"},
      {"server-upgrade-clients", "Server Upgrade Clients"},
      {"clients-upgrade-complete", "Clients Upgrade Complete"},
      {"server-image-pivot", "Server Image Pivot"},
      {"image-error", "Image Error"},
      {"image-check-version", "Image Check Version"},
      {"image-get-repo", "Image Get Repo"},
      {"image-upgrade-packages", "Image Upgrade Packages"},
      {"image-dry-run-report", "Image Dry Run Report"},
      {"image-upgrade-complete", "Image Upgrade Complete"},
      {"server-dry-run-report", "Server Dry Run Report"},
      {"generating-ca-key", "Generating Ca Key"},
      {"server-upgrade-complete", "Server Upgrade Complete"},
      {"server-no-upgrade", "Server No Upgrade"},
  };
  const Json catalogue = kt::upgrade::stage_catalogue();
  std::vector<std::pair<std::string, std::string>> listed;
  // Walks the catalogue's members in the order the Json object gives them, pairing each wire value
  // with its title.
  for (const auto& [wire, title] : catalogue.items()) listed.emplace_back(wire, title.get<std::string>());
  EXPECT_EQ(listed, expected);

  // Member order of the enumeration is the catalogue's order.
  ASSERT_EQ(kt::upgrade::all_stages().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Index i of all_stages must map to the i-th wire value, which ties the enumeration order to
    // the catalogue order.
    EXPECT_EQ(kt::upgrade::wire_value(kt::upgrade::all_stages().at(i)), expected[i].first);
  }
  EXPECT_EQ(kt::upgrade::wire_value(Stage::ClientsUpgradeComplete), "clients-upgrade-complete");
  EXPECT_EQ(kt::upgrade::wire_value(Stage::ServerDryRunReport), "server-dry-run-report");
}

TEST(StageCatalogue, PrintedPlainOrReadable) {
  // Plain mode gives the whole catalogue on one line; the only newline is the final one.
  const auto plain = run_in_child([] { kt::upgrade::print_stage_catalogue(mode(true)); });
  ASSERT_EQ(plain.out.find('\n'), plain.out.size() - 1) << "one line";
  EXPECT_EQ(plain.out.rfind(R"({"user-error": "User Error", "systemic-error": )", 0), 0u);
  // Reading the printed text back must give the same catalogue.
  EXPECT_EQ(Json::parse(plain.out), kt::upgrade::stage_catalogue());

  // Debug mode gives the indented form with no space after ':', as with events.
  const auto readable = run_in_child([] { kt::upgrade::print_stage_catalogue(mode(true, true)); });
  EXPECT_EQ(readable.out.rfind("{\n    \"user-error\":\"User Error\",\n", 0), 0u);
  EXPECT_EQ(Json::parse(readable.out).dump(), kt::upgrade::stage_catalogue().dump());
}

TEST(Capitalize, UpperCasesOnlyTheFirstCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"user", "User"}, {"", ""}, {"cA", "CA"}, {"Ready", "Ready"}, {"9lives", "9lives"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(kt::upgrade::capitalize(in), out) << in;
  // Each '-' acts as a separator whose pieces are capitalised and joined by spaces. "a--b" has an
  // empty middle piece, so the result is "A", two spaces, then "B".
  EXPECT_EQ(kt::upgrade::stage_title("a--b"), "A  B");
}

TEST(SplitLines, CutsAtEveryLineEnd) {
  // An empty string gives no lines and a final newline adds no empty line, but a lone "\n" gives
  // one empty line. "\r\n" and a bare "\r" each count as one line end.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},     {"one", {"one"}},           {"one\n", {"one"}},
      {"\n", {""}}, {"a\n\nb", {"a", "", "b"}}, {"a\r\nb\rc", {"a", "b", "c"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(kt::upgrade::split_lines(in), out) << in;
}
