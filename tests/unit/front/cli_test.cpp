// The command line: destinations, optional values, exclusive groups, help and usage.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "front/cli_parse.hpp"

namespace kt::upgrade {
namespace {

using Words = std::vector<std::string>;

// Puts the program name in front so each test lists only the arguments that would follow it on a
// real command line, and hands the whole vector to parse_arguments.
std::variant<Args, UsageExit> parse(Words words) {
  words.insert(words.begin(), "kt-upgrade");
  return parse_arguments(words);
}

// Returns the parsed Args. If the parser chose a UsageExit, it records a non-fatal failure with
// that exit's code and error text and returns default Args, so the calling test goes on and
// reports its own mismatches too.
Args parsed_ok(const Words& words) {
  auto result = parse(words);
  if (auto* stop = std::get_if<UsageExit>(&result)) {
    ADD_FAILURE() << "usage exit " << stop->code << ": " << stop->err;
    return {};
  }
  return std::get<Args>(result);
}

// The counterpart of parsed_ok for lines that must stop. A normal parse is recorded as a failure,
// and a default UsageExit comes back so the caller's checks on code, out and err still run.
UsageExit usage_exit(const Words& words) {
  auto result = parse(words);
  if (!std::holds_alternative<UsageExit>(result)) {
    ADD_FAILURE() << "parsed without a usage exit";
    return {};
  }
  return std::get<UsageExit>(result);
}

// Splits on any run of whitespace and rejoins with single spaces, so help entries that are padded
// or wrapped can be matched as one flat string. For example, "-y,  --yes\n      Assume" becomes
// "-y, --yes Assume".
std::string collapse_spaces(const std::string& text) {
  std::istringstream in(text);
  std::string word, out;
  while (in >> word) out += (out.empty() ? "" : " ") + word;
  return out;
}

// With no arguments every switch stays false and value options stay unset (EXPECT_FALSE on an
// optional checks that it has no value). Only channel starts with "release".
TEST(Arguments, NothingGivenLeavesDefaults) {
  const Args args = parsed_ok({});
  EXPECT_FALSE(args.download_only);
  EXPECT_FALSE(args.json);
  EXPECT_FALSE(args.images);
  EXPECT_FALSE(args.base_url);
  EXPECT_EQ(args.channel, std::optional<std::string>("release"));
}

// Pairs a command-line spelling with a pointer to the bool member it must set, so one loop can
// reach each destination through args.*field. Short and long spellings of one switch share a
// member.
struct SwitchCase {
  std::string word;
  bool Args::*field;
};

TEST(Arguments, EverySwitchSetsItsDestination) {
  const std::vector<SwitchCase> cases{
      {"--download-only", &Args::download_only},
      {"--skip-download", &Args::skip_download},
      {"--list-versions", &Args::list_versions},
      {"--select-version", &Args::select_version},
      {"--select-images", &Args::select_images},
      {"-s", &Args::select_images},
      {"--all-images", &Args::all_images},
      {"-I", &Args::all_images},
      {"--all-cloner-images", &Args::all_cloner_images},
      {"--server-only", &Args::server_only},
      {"--dry-run", &Args::dry_run},
      {"--password", &Args::password},
      {"--remoted", &Args::remoted},
      {"--yes", &Args::yes},
      {"-y", &Args::yes},
      {"--ignore-checksum", &Args::ignore_checksum},
      {"--force", &Args::force},
      {"--json", &Args::json},
      {"--no-delete", &Args::no_delete},
      {"--packages", &Args::packages},
      {"--skip-nodes", &Args::skip_nodes},
      {"--upgrade-client", &Args::upgrade_client},
      {"--debug", &Args::debug},
  };
  // The baseline that each case copies; only the tested field is flipped in the copy.
  const Args defaults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Each word is parsed alone, so nothing else on the line can set a field.
    const Args args = parsed_ok({c.word});
    EXPECT_TRUE(args.*c.field);
    // Only that one destination changes.
    Args expected = defaults;
    expected.*c.field = true;
    // Only seven fields are compared. This is enough to catch a switch that also sets, for
    // example, json or yes, but not every member of Args.
    EXPECT_EQ(args.download_only, expected.download_only);
    EXPECT_EQ(args.select_images, expected.select_images);
    EXPECT_EQ(args.all_images, expected.all_images);
    EXPECT_EQ(args.yes, expected.yes);
    EXPECT_EQ(args.json, expected.json);
    EXPECT_EQ(args.packages, expected.packages);
    EXPECT_EQ(args.upgrade_client, expected.upgrade_client);
  }
}

// The value-option counterpart of SwitchCase. The member is an OptText, so "not given" (nullopt)
// and "given as empty text" can both be checked.
struct ValueCase {
  std::string word;
  OptText Args::*field;
};

// A function-local static, built once on first call and returned by reference. The three value
// tests and takes_value all read the same table without rebuilding it.
const std::vector<ValueCase>& value_options() {
  static const std::vector<ValueCase> cases{
      {"--selected-version", &Args::selected_version},
      {"--images", &Args::images},
      {"-i", &Args::images},
      {"--cloner-images", &Args::cloner_images},
      {"--temp-dir", &Args::temp_dir},
      {"-t", &Args::temp_dir},
      {"--base-url", &Args::base_url},
      {"-b", &Args::base_url},
      {"--timeout", &Args::timeout},
      {"-T", &Args::timeout},
      {"--channel", &Args::channel},
      {"-c", &Args::channel},
      {"--upgrade-only", &Args::upgrade_only},
      {"--node", &Args::node},
      {"--expected-version", &Args::expected_version},
      {"--config", &Args::config},
      {"--inject-repo", &Args::inject_repo},
      {"--upgrade-image", &Args::upgrade_image},
      {"--upgrade-cloner-image", &Args::upgrade_cloner_image},
  };
  return cases;
}

TEST(Arguments, EveryValueOptionTakesTheNextWordUnconverted) {
  for (const auto& c : value_options()) {
    SCOPED_TRACE(c.word);
    // Checks the separate-word form: the value is the following word, stored exactly as typed.
    EXPECT_EQ(parsed_ok({c.word, "2.24.05-12"}).*c.field, "2.24.05-12");
    // Not converted: a number stays text, exactly as written.
    EXPECT_EQ(parsed_ok({c.word, "007"}).*c.field, "007");
  }
}

TEST(Arguments, ValueOptionsTakeTheValueAfterEquals) {
  for (const auto& c : value_options()) {
    SCOPED_TRACE(c.word);
    // Only the first '=' separates name from value, so later '=' signs and commas stay in the
    // value: "--images=x=y,z" gives "x=y,z".
    EXPECT_EQ(parsed_ok({c.word + "=x=y,z"}).*c.field, "x=y,z");
    // "=" with nothing after it is an empty value, not a bare option.
    EXPECT_EQ(parsed_ok({c.word + "="}).*c.field, "");
  }
}

TEST(Arguments, BareValueOptionsGiveNoValue) {
  for (const auto& c : value_options()) {
    SCOPED_TRACE(c.word);
    // At the end of the line.
    EXPECT_EQ(parsed_ok({c.word}).*c.field, std::nullopt);
    // Followed by another option, which is then read as itself.
    const Args before_switch = parsed_ok({c.word, "--dry-run"});
    EXPECT_EQ(before_switch.*c.field, std::nullopt);
    EXPECT_TRUE(before_switch.dry_run);
    const Args before_value = parsed_ok({c.word, "--node", "n1"});
    // When the tested option is --node itself, the later "--node n1" on the same line replaces its
    // value, so only the final value is checked for that case.
    if (c.field != &Args::node) {
      EXPECT_EQ(before_value.*c.field, std::nullopt);
    }
    EXPECT_EQ(before_value.node, "n1");
  }
}

// Contrasts with the "release" default: naming the option with no value clears it to nullopt.
// "-cbeta" shows a short option taking its value attached in the same word.
TEST(Arguments, ChannelBareIsUnsetNotRelease) {
  EXPECT_EQ(parsed_ok({"--channel"}).channel, std::nullopt);
  EXPECT_EQ(parsed_ok({"-c", "-y"}).channel, std::nullopt);
  EXPECT_EQ(parsed_ok({"--channel", "beta"}).channel, "beta");
  EXPECT_EQ(parsed_ok({"-cbeta"}).channel, "beta");
}

TEST(Arguments, ValuesKeepTheirTextAsWritten) {
  EXPECT_EQ(parsed_ok({"--images", "a,,b"}).images, "a,,b");
  EXPECT_EQ(parsed_ok({"--cloner-images=img[1-3]"}).cloner_images, "img[1-3]");
  // "-5" after --timeout is taken as the value, whereas a known option such as --dry-run in the
  // same position was read as itself in BareValueOptionsGiveNoValue.
  EXPECT_EQ(parsed_ok({"--timeout", "-5"}).timeout, "-5");
  EXPECT_EQ(parsed_ok({"--base-url", " spaced "}).base_url, " spaced ");
}

TEST(Arguments, RepeatedOptionKeepsTheLastValue) {
  EXPECT_EQ(parsed_ok({"--node", "a", "--node", "b"}).node, "b");
  // A trailing bare --node resets the value to nullopt instead of keeping the earlier "a".
  EXPECT_EQ(parsed_ok({"--node", "a", "--node"}).node, std::nullopt);
  // Repeating a switch, even under its other spelling, is not an error.
  EXPECT_TRUE(parsed_ok({"-y", "--yes"}).yes);
}

TEST(Arguments, ShortSwitchesCombine) {
  // Two short switches in one word, "-yI", set both yes and all_images.
  const Args args = parsed_ok({"-yI"});
  EXPECT_TRUE(args.yes);
  EXPECT_TRUE(args.all_images);
}

// True only when the word exactly matches a value-taking spelling in value_options. Switch
// spellings and "=" forms give false.
bool takes_value(const std::string& word) {
  return std::any_of(value_options().begin(), value_options().end(),
                     [&](const ValueCase& c) { return c.word == word; });
}

TEST(Arguments, TwoMembersOfOneGroupAreAUsageError) {
  // Five exclusive groups. Options in different groups may be combined, as
  // MembersOfDifferentGroupsAreAccepted shows.
  const std::vector<std::vector<std::string>> groups{
      {"--download-only", "--skip-download"},
      {"--list-versions", "--select-version", "--selected-version"},
      {"--select-images", "--images", "--all-images"},
      {"--cloner-images", "--all-cloner-images"},
      {"--upgrade-client", "--upgrade-image", "--upgrade-cloner-image"},
  };
  // Every ordered pair of distinct members is tried, so both orders, such as "--images
  // --all-images" and "--all-images --images", must be rejected.
  for (const auto& group : groups)
    for (const auto& a : group)
      for (const auto& b : group) {
        if (a == b) continue;
        SCOPED_TRACE(a + " " + b);
        // A value-taking member conflicts whether it has a value or not.
        std::vector<Words> lines{{a, b}};
        // For a value-taking first member, the "=v" form is added. For example,
        // {"--cloner-images=v", "--all-cloner-images"} must fail just like the bare pair.
        if (takes_value(a)) lines.push_back({a + "=v", b});
        for (const Words& words : lines) {
          const UsageExit stop = usage_exit(words);
          EXPECT_EQ(stop.code, 2);
          EXPECT_EQ(stop.out, "");
          // The first line of err must be the usage line itself.
          EXPECT_EQ(stop.err.substr(0, stop.err.find('\n')), usage_line());
          // Everything after the first newline is the error message. It must be exactly one line
          // ending in a newline and must name both options.
          const std::string error = stop.err.substr(stop.err.find('\n') + 1);
          EXPECT_TRUE(error.starts_with("kt-upgrade: error: ")) << error;
          EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
          EXPECT_NE(error.find(a), std::string::npos) << error;
          EXPECT_NE(error.find(b), std::string::npos) << error;
        }
      }
}

TEST(Arguments, ShortNamesOfOneGroupConflictToo) {
  // Only short spellings are typed, yet the error names the long form "--images", so messages name
  // options by their long form.
  const UsageExit stop = usage_exit({"-s", "-i", "a"});
  EXPECT_EQ(stop.code, 2);
  EXPECT_NE(stop.err.find("--images"), std::string::npos);
}

TEST(Arguments, MembersOfDifferentGroupsAreAccepted) {
  // Takes one member from each group in two different mixes. Neither line may stop, since no two
  // words share a group.
  const Args args = parsed_ok({"--download-only", "--list-versions", "--images", "a",
                               "--all-cloner-images", "--upgrade-client"});
  EXPECT_TRUE(args.download_only);
  EXPECT_TRUE(args.list_versions);
  EXPECT_EQ(args.images, "a");
  EXPECT_TRUE(args.all_cloner_images);
  EXPECT_TRUE(args.upgrade_client);
  const Args more = parsed_ok({"--skip-download", "--selected-version", "2.24.05-12", "-I",
                               "--cloner-images", "c1", "--upgrade-image", "img"});
  EXPECT_TRUE(more.skip_download);
  EXPECT_TRUE(more.all_images);
  EXPECT_EQ(more.cloner_images, "c1");
  EXPECT_EQ(more.upgrade_image, "img");
}

TEST(Arguments, UnrecognisedWordsAreUsageErrors) {
  struct Case {
    Words words;
    // A required substring of the error line; it can differ from the typed word. "-y=1" must be
    // reported as "--yes".
    std::string named;  // what the error line must name
  };
  const std::vector<Case> cases{
      {{"--bogus"}, "--bogus"},          {{"-Z"}, "-Z"},       {{"--dry-run", "stray"}, "stray"},
      {{"--images=", "stray"}, "stray"},  // the empty value does not swallow the next word
      {{"--yes=no"}, "--yes"},            // a switch takes no value
      {{"-y=1"}, "--yes"},
      {{"--dry-run=true"}, "--dry-run"}, {{"--dry"}, "--dry"},  // no abbreviations
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    const UsageExit stop = usage_exit(c.words);
    EXPECT_EQ(stop.code, 2);
    EXPECT_EQ(stop.out, "");
    // err must be the usage line, a newline, then the error line beginning with the program's
    // "error:" prefix.
    EXPECT_TRUE(stop.err.starts_with(usage_line() + "\nkt-upgrade: error: ")) << stop.err;
    EXPECT_TRUE(stop.err.ends_with("\n"));
    // Cuts off the usage line and its newline, leaving just the error line. That line must hold
    // exactly one newline, at its end.
    const std::string error = stop.err.substr(usage_line().size() + 1);
    EXPECT_EQ(std::count(error.begin(), error.end(), '\n'), 1) << error;
    EXPECT_NE(error.find(c.named), std::string::npos) << error;
  }
}

TEST(Arguments, HelpPrintsVisibleOptionsAndExitsZero) {
  for (const char* word : {"-h", "--help"}) {
    SCOPED_TRACE(word);
    // Help wins over what else the line holds.
    const UsageExit stop = usage_exit({"--dry-run", word, "--json"});
    EXPECT_EQ(stop.code, 0);
    EXPECT_EQ(stop.err, "");
    EXPECT_TRUE(stop.out.starts_with(usage_line() + "\n")) << stop.out;
    // The expected entries below are written with single spaces, so the output is flattened first
    // to ignore column padding and line wrapping.
    const std::string flat = collapse_spaces(stop.out);
    for (const char* expected : {
             "--download-only Only download a later version without upgrading to it",
             "--selected-version [SELECTED_VERSION] Manually specify version to download",
             "-s, --select-images Interactively select list of Provisioner images to upgrade",
             "-i, --images [IMAGES] Comma-separated list of Provisioner images to upgrade",
             "-I, --all-images Upgrade Kestrune on ALL Provisioner images",
             "--cloner-images [CLONER_IMAGES] Comma-separated list of Cloner images to upgrade",
             "-y, --yes Assume 'yes' as answer for any prompts given",
             "-t, --temp-dir [TEMP_DIR] Specify what temp directory to upload on clients (by "
             "default uses tmpdir in kt-client.conf or /tmp if not specified)",
             "-b, --base-url [BASE_URL] Base URL for kt-serverd",
             "-T, --timeout [TIMEOUT] Optionally set timeout for upgrading packages",
             "-c, --channel [CHANNEL] Specify which upgrade channel to use (default: release)",
             "--ignore-checksum Ignore if checksum file does not exist or matching on download",
         })
      EXPECT_NE(flat.find(expected), std::string::npos) << expected;
    // The entries (not the one-line usage) fit a terminal.
    std::istringstream in(stop.out.substr(stop.out.find('\n') + 1));
    // Every line after the usage line must be at most 80 characters; the usage line itself may be
    // longer.
    for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 80u) << line;
  }
}

// The tool's own version, apart from every option of the run: it wins over whatever else
// the line holds, as help does, and takes no value.
TEST(Arguments, VersionPrintsTheToolsOwnVersionAndExitsZero) {
  // The third line holds two members of one exclusive group, which would otherwise exit 2.
  // --version still wins over that conflict.
  for (const Words& words : {Words{"--version"}, Words{"--dry-run", "--version", "--json"},
                             Words{"--download-only", "--skip-download", "--version"},
                             Words{"--upgrade-client", "--version"}}) {
    SCOPED_TRACE(words.front());
    const UsageExit stop = usage_exit(words);
    EXPECT_EQ(stop.code, 0);
    EXPECT_EQ(stop.err, "");
    EXPECT_EQ(stop.out, version_text());
    // Fixes the printed form: the program name, a space, three dot-separated numbers, and a
    // newline.
    EXPECT_TRUE(std::regex_match(stop.out, std::regex("kt-upgrade [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << stop.out;
  }
  // Like a switch, --version refuses an attached value and gives a usage error that names it.
  const UsageExit with_value = usage_exit({"--version=2"});
  EXPECT_EQ(with_value.code, 2);
  EXPECT_NE(with_value.err.find("--version"), std::string::npos) << with_value.err;
  EXPECT_NE(help_text().find("--version"), std::string::npos);
  EXPECT_NE(usage_line().find("[--version]"), std::string::npos);
}

TEST(Arguments, HiddenOptionsAreLeftOutOfHelpAndUsage) {
  const std::string help = help_text();
  // Collects every long-option token in the help text. The regex takes whole hyphenated names, so
  // "--download-only" is one token and cannot match "--download".
  std::regex token("--[a-z-]+");
  std::vector<std::string> shown;
  for (auto it = std::sregex_iterator(help.begin(), help.end(), token);
       it != std::sregex_iterator(); ++it)
    shown.push_back(it->str());
  for (const char* hidden :
       {"--force", "--json", "--upgrade-only", "--no-delete", "--packages", "--node",
        "--expected-version", "--config", "--inject-repo", "--skip-nodes", "--upgrade-client",
        "--upgrade-image", "--upgrade-cloner-image", "--debug"})
    EXPECT_EQ(std::count(shown.begin(), shown.end(), hidden), 0) << hidden;
  // Exactly two, once in the usage line and once in its entry, which shows that help_text includes
  // the usage line.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "--dry-run"), 2);  // usage and entry
}

TEST(Arguments, UsageLineShowsValuesByDestinationInCapitals) {
  const std::string usage = usage_line();
  // The usage line opens with the program name and the help switch, and stays on a single line.
  EXPECT_TRUE(usage.starts_with("usage: kt-upgrade [-h]")) << usage;
  EXPECT_EQ(usage.find('\n'), std::string::npos);
  for (const char* shown :
       {"--selected-version [SELECTED_VERSION]", "-i [IMAGES]", "--cloner-images [CLONER_IMAGES]",
        "-t [TEMP_DIR]", "-b [BASE_URL]", "-T [TIMEOUT]", "-c [CHANNEL]"})
    EXPECT_NE(usage.find(shown), std::string::npos) << shown;
  // Members of one group are shown as alternatives.
  EXPECT_NE(usage.find("[--download-only | --skip-download]"), std::string::npos) << usage;
  // A group is shown in brackets with "|" between members. Short spellings are used where they
  // exist, and a value member keeps its "[DEST]".
  EXPECT_NE(usage.find("[-s | -i [IMAGES] | -I]"), std::string::npos) << usage;
}

// What the node build serves: the package report and the node and image modes with the
// options the server passes them. Anything else is named, the first in the help's order.
TEST(Arguments, ServerOnlyOptionsAreNamedForTheNodeBuild) {
  struct Case {
    Words words;
    // nullopt means the line is allowed in the node build. Otherwise it holds the text that
    // server_only_option must return for the first offending option.
    std::optional<std::string> named;
  } const cases[] = {
      {{"--packages"}, std::nullopt},
      {{"--packages", "--json", "--debug"}, std::nullopt},
      {{"--upgrade-client", "--expected-version=2.24.05-12", "--inject-repo=198.18.0.1:13201",
        "--node=node01", "--json", "--debug", "--base-url=head:13201", "--timeout=60"},
       std::nullopt},
      {{"--upgrade-cloner-image=cloner-a", "--dry-run", "--inject-repo=h:1", "--config=x"},
       std::nullopt},
      {{}, "the server run"},
      {{"--debug"}, "the server run"},
      {{"--upgrade-image"}, "the server run"},  // no image name: no image mode
      {{"--list-versions"}, "--list-versions"},
      {{"--packages", "--yes"}, "--yes"},
      {{"--upgrade-client", "--channel"}, "--channel"},
      {{"--upgrade-client", "--skip-nodes", "--remoted"}, "--remoted"},
  };
  for (const auto& c : cases) {
    // Prints the whole word list so a failing case can be identified.
    SCOPED_TRACE(::testing::PrintToString(c.words));
    // Each line is parsed first, so server_only_option judges the resulting Args, not the raw
    // words.
    EXPECT_EQ(server_only_option(parsed_ok(c.words)), c.named);
  }
}

}  // namespace
}  // namespace kt::upgrade
