/*
 * Parses kt-upgrade's command line against one table of options, where each row names the Args
 * field it fills, and builds the usage line and help text from the same table. The words are
 * rewritten first: a short name written with "=" becomes its long form, a switch given a value is
 * refused before parsing, and a value option ending in "=" gets an empty-value marker. CLI11 then
 * parses the words in reverse order, with each exclusive group linked pair by pair. The results
 * are copied into a fresh Args, and the bare and empty markers become no value and an empty
 * string. arguments() prints help, version or error text and exits, and server_only_option()
 * checks a parsed Args against the options the node and image modes take.
 */
#include "front/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>
#include <variant>

#include "front/cli_parse.hpp"

namespace kt::upgrade {

namespace {

using SwitchField = bool Args::*;
using ValueField = OptText Args::*;

// One row of the option table. The field is a pointer to the Args member the option fills: a bool
// for a switch, or an OptText for an option that takes a value. Which alternative the variant
// holds is all that decides how CLI11 registers the option.
struct OptionSpec {
  std::string_view short_name;  // "-s", or empty
  std::string_view long_name;   // "--select-images"
  std::string_view dest;
  std::variant<SwitchField, ValueField> field;
  std::string_view help;  // empty: hidden from help and usage
};

// Rows appear in this order in both the help listing and the usage line. usage_line() brackets an
// exclusive group as one unit only while its members sit next to each other, as they do here.
// Every dest named in exclusive_groups() and kNodeOptions matches one row.
constexpr std::array kOptions{
    OptionSpec{"", "--download-only", "download_only", &Args::download_only,
               "Only download a later version without upgrading to it"},
    OptionSpec{"", "--skip-download", "skip_download", &Args::skip_download,
               "Skip downloading a later version and just use what is on system"},
    OptionSpec{"", "--list-versions", "list_versions", &Args::list_versions,
               "List all available versions to upgrade to"},
    OptionSpec{"", "--select-version", "select_version", &Args::select_version,
               "Interactively select version to download"},
    OptionSpec{"", "--selected-version", "selected_version", &Args::selected_version,
               "Manually specify version to download"},
    OptionSpec{"-s", "--select-images", "select_images", &Args::select_images,
               "Interactively select list of Provisioner images to upgrade"},
    OptionSpec{"-i", "--images", "images", &Args::images,
               "Comma-separated list of Provisioner images to upgrade"},
    OptionSpec{"-I", "--all-images", "all_images", &Args::all_images,
               "Upgrade Kestrune on ALL Provisioner images"},
    OptionSpec{"", "--cloner-images", "cloner_images", &Args::cloner_images,
               "Comma-separated list of Cloner images to upgrade"},
    OptionSpec{"", "--all-cloner-images", "all_cloner_images", &Args::all_cloner_images,
               "Upgrade Kestrune on ALL Cloner images"},
    OptionSpec{"", "--server-only", "server_only", &Args::server_only,
               "Upgrade only the server and nothing else"},
    OptionSpec{"", "--dry-run", "dry_run", &Args::dry_run,
               "Run tool without upgrading, but report back instead"},
    OptionSpec{"", "--password", "password", &Args::password,
               "Prompt for password instead of using SSH keys"},
    OptionSpec{"", "--remoted", "remoted", &Args::remoted,
               "Use kt-remoted SSH server for node communication"},
    OptionSpec{"-y", "--yes", "yes", &Args::yes, "Assume 'yes' as answer for any prompts given"},
    OptionSpec{"-t", "--temp-dir", "temp_dir", &Args::temp_dir,
               "Specify what temp directory to upload on clients (by default uses tmpdir in "
               "kt-client.conf or /tmp if not specified)"},
    OptionSpec{"-b", "--base-url", "base_url", &Args::base_url, "Base URL for kt-serverd"},
    OptionSpec{"-T", "--timeout", "timeout", &Args::timeout,
               "Optionally set timeout for upgrading packages"},
    OptionSpec{"-c", "--channel", "channel", &Args::channel,
               "Specify which upgrade channel to use (default: release)"},
    OptionSpec{"", "--ignore-checksum", "ignore_checksum", &Args::ignore_checksum,
               "Ignore if checksum file does not exist or matching on download"},
    OptionSpec{"", "--force", "force", &Args::force, ""},
    OptionSpec{"", "--json", "json", &Args::json, ""},
    OptionSpec{"", "--upgrade-only", "upgrade_only", &Args::upgrade_only, ""},
    OptionSpec{"", "--no-delete", "no_delete", &Args::no_delete, ""},
    OptionSpec{"", "--packages", "packages", &Args::packages, ""},
    OptionSpec{"", "--node", "node", &Args::node, ""},
    OptionSpec{"", "--expected-version", "expected_version", &Args::expected_version, ""},
    OptionSpec{"", "--config", "config", &Args::config, ""},
    OptionSpec{"", "--inject-repo", "inject_repo", &Args::inject_repo, ""},
    OptionSpec{"", "--skip-nodes", "skip_nodes", &Args::skip_nodes, ""},
    OptionSpec{"", "--upgrade-client", "upgrade_client", &Args::upgrade_client, ""},
    OptionSpec{"", "--upgrade-image", "upgrade_image", &Args::upgrade_image, ""},
    OptionSpec{"", "--upgrade-cloner-image", "upgrade_cloner_image", &Args::upgrade_cloner_image,
               ""},
    OptionSpec{"", "--debug", "debug", &Args::debug, ""},
};

// What the server passes to the package report and to the node and image modes.
constexpr std::array<std::string_view, 13> kNodeOptions{
    "packages", "upgrade_client", "upgrade_image", "upgrade_cloner_image", "node",
    "expected_version", "inject_repo", "json", "debug", "timeout", "base_url", "config", "dry_run"};

// An option counts as given when its field differs from a default-constructed Args, so an option
// set to exactly its default value reads as not given.
bool given(const OptionSpec& spec, const Args& args) {
  static const Args defaults;
  return std::visit([&](auto field) { return args.*field != defaults.*field; }, spec.field);
}

using Group = std::vector<std::string_view>;

// Options of one group exclude each other.
const std::array<Group, 5>& exclusive_groups() {
  // link_exclusive_groups() links every member of a group to every other, so a group of three
  // gives three pairs. group_of() uses the group index to bracket alternatives in the usage line.
  static const std::array<Group, 5> groups{
      Group{"download_only", "skip_download"},
      Group{"list_versions", "select_version", "selected_version"},
      Group{"select_images", "images", "all_images"},
      Group{"cloner_images", "all_cloner_images"},
      Group{"upgrade_client", "upgrade_image", "upgrade_cloner_image"},
  };
  return groups;
}

// Texts that no command-line word can hold (a word never contains NUL): they tell a value
// option given bare from one given an empty value with "=".
const std::string& bare_marker() {
  static const std::string marker(1, '\0');
  return marker;
}
const std::string& empty_marker() {
  // The length of six must be passed, because a C string would end at the leading NUL and leave an
  // empty string.
  static const std::string marker("\0empty", 6);
  return marker;
}

bool takes_value(const OptionSpec& spec) { return std::holds_alternative<ValueField>(spec.field); }
bool hidden(const OptionSpec& spec) { return spec.help.empty(); }

// Upper-cases dest byte by byte, so "temp_dir" gives "TEMP_DIR". The unsigned char cast keeps
// toupper defined for bytes above 127.
std::string metavar(const OptionSpec& spec) {
  std::string name(spec.dest);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return name;
}

// Only value options show a metavar, bracketed because the value may be left out, as in "
// [IMAGES]".
std::string value_suffix(const OptionSpec& spec) {
  return takes_value(spec) ? " [" + metavar(spec) + "]" : "";
}

// Builds CLI11's name string: "-i,--images", or just "--images" when there is no short name.
std::string cli11_names(const OptionSpec& spec) {
  std::string names(spec.short_name);
  if (!names.empty()) names += ",";
  return names + std::string(spec.long_name);
}

// Switches refuse CLI11's "--name=false" override. Value options take zero or one word, and when
// repeated only the last occurrence is kept.
CLI::Option* register_option(CLI::App& app, const OptionSpec& spec) {
  if (!takes_value(spec)) return app.add_flag(cli11_names(spec))->disable_flag_override();
  // A bare option gets its default text as its one result: the bare marker.
  return app.add_option(cli11_names(spec))
      ->expected(0, 1)
      ->default_str(bare_marker())
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Calls excludes() once for each unordered pair in each group, so giving two members together
// makes CLI11 raise a parse error. find() looks each dest up among the registered options.
void link_exclusive_groups(
    const std::vector<std::pair<const OptionSpec*, CLI::Option*>>& registered) {
  auto find = [&](std::string_view dest) {
    return std::find_if(registered.begin(), registered.end(),
                        [&](const auto& entry) { return entry.first->dest == dest; })
        ->second;
  };
  for (const auto& group : exclusive_groups())
    for (auto a = group.begin(); a != group.end(); ++a)
      for (auto b = std::next(a); b != group.end(); ++b) find(*a)->excludes(find(*b));
}

// True only for the long name of an option that takes a value. Switches and unknown names give
// false.
bool is_value_option(std::string_view long_name) {
  return std::any_of(kOptions.begin(), kOptions.end(), [&](const OptionSpec& spec) {
    return takes_value(spec) && spec.long_name == long_name;
  });
}

// The words after the program name, last first (the order CLI11 consumes). "--name=" of a
// value option carries an empty value; CLI11 would read it as bare and take the next word.
std::vector<std::string> parser_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  // The loop stops one short of rend, so words[0], the program name, is never passed on.
  for (auto word = words.rbegin(); word != words.rend() && std::next(word) != words.rend();
       ++word) {
    // The first "=" must be the last character, and the name before it must be a value option.
    // "--images=" gets the empty marker appended, which CLI11 stores as the value and value_of()
    // turns into an empty string. "--images=a=" is left as it is.
    const bool empty_value = word->size() > 3 && word->starts_with("--") &&
                             word->find('=') == word->size() - 1 &&
                             is_value_option(std::string_view(*word).substr(0, word->size() - 1));
    out.push_back(empty_value ? *word + empty_marker() : *word);
  }
  return out;
}

// "-X=value" as "--long-name=value", so that "=" works after a short name as after a long
// one; CLI11 would keep the "=" in the value.
std::vector<std::string> long_forms(std::vector<std::string> words) {
  // Starts after the program name and stops at "--", so the words after it are left untouched.
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i) {
    auto& word = words[i];
    // Only a one-letter short name followed directly by "=" is rewritten, so "-i=web" becomes
    // "--images=web". "-iweb" passes through unchanged, as does any letter with no matching row.
    if (word.size() < 3 || word[0] != '-' || word[1] == '-' || word[2] != '=') continue;
    const auto spec = std::find_if(kOptions.begin(), kOptions.end(), [&](const OptionSpec& option) {
      return option.short_name == std::string_view(word).substr(0, 2);
    });
    if (spec != kOptions.end()) word = std::string(spec->long_name) + word.substr(2);
  }
  return words;
}

// "--switch=value": CLI11 would read "true"/"false" there; a switch takes no value at all.
std::optional<std::string> switch_given_value(const std::vector<std::string>& words) {
  // Runs on words already passed through long_forms(), so "-y=1" is caught here as "--yes=1".
  for (std::size_t i = 1; i < words.size(); ++i) {
    const auto& word = words[i];
    if (word == "--") break;
    const auto equals = word.find('=');
    if (!word.starts_with("--") || equals == std::string::npos) continue;
    const std::string_view name = std::string_view(word).substr(0, equals);
    const bool is_switch = std::any_of(kOptions.begin(), kOptions.end(), [&](const auto& spec) {
      return !takes_value(spec) && spec.long_name == name;
    });
    // --help and --version are switches that kOptions doesn't list. The first offending word wins:
    // "--dry-run=1" gives "argument --dry-run: ignored explicit argument '1'".
    if (is_switch || name == "--help" || name == "--version")
      return fmt::format("argument {}: ignored explicit argument '{}'", name,
                         word.substr(equals + 1));
  }
  return std::nullopt;
}

UsageExit usage_error(std::string_view message) {
  // Exit code 2, nothing on standard output, and on standard error the usage line followed by the
  // error.
  return UsageExit{2, "", fmt::format("{}\nkt-upgrade: error: {}\n", usage_line(), message)};
}

// Maps CLI11's stored text back: the bare marker to no value, the empty marker to an empty string,
// and anything else to itself.
OptText value_of(const std::string& result) {
  if (result == bare_marker()) return std::nullopt;
  if (result == empty_marker()) return std::string();
  return result;
}

void store(Args& args, const OptionSpec& spec, const CLI::Option& option) {
  // An option absent from the command line leaves its field at the Args default.
  if (option.count() == 0) return;
  if (const auto* field = std::get_if<SwitchField>(&spec.field)) {
    args.** field = true;
  } else {
    // results().back() is the last occurrence when the option was repeated.
    args.*std::get<ValueField>(spec.field) = value_of(option.results().back());
  }
}

// Returns the index of the exclusive group that holds spec, or -1 when it belongs to none.
int group_of(const OptionSpec& spec) {
  const auto& groups = exclusive_groups();
  for (std::size_t i = 0; i < groups.size(); ++i)
    if (std::find(groups[i].begin(), groups[i].end(), spec.dest) != groups[i].end())
      return static_cast<int>(i);
  return -1;
}

// Uses the short name when there is one: "-i [IMAGES]" for --images, and "--dry-run" for a switch
// without one.
std::string usage_token(const OptionSpec& spec) {
  return std::string(spec.short_name.empty() ? spec.long_name : spec.short_name) +
         value_suffix(spec);
}

// Shows both names for the help listing, as in "-t, --temp-dir [TEMP_DIR]".
std::string invocation(const OptionSpec& spec) {
  std::string text(spec.short_name);
  if (!text.empty()) text += ", ";
  return text + std::string(spec.long_name) + value_suffix(spec);
}

// Help entries: the invocation in a 24-column left margin, the text wrapped at 80 columns.
std::string help_entry(const std::string& left, std::string_view help) {
  constexpr std::size_t indent = 24;
  constexpr std::size_t width = 80;
  std::string out = "  " + left;
  // A left part longer than 22 characters leaves no two-space gap before column 24, so the text
  // starts on the next line. "  -t, --temp-dir [TEMP_DIR]" is 28 long and breaks, while "  -h,
  // --help" is 12 long and gets 12 spaces of padding.
  if (out.size() + 2 > indent) {
    out += "\n" + std::string(indent, ' ');
  } else {
    out += std::string(indent - out.size(), ' ');
  }
  std::size_t column = indent;
  bool first = true;
  for (std::size_t pos = 0; pos < help.size();) {
    // find returns npos for the last word, and min turns it into the end of the text.
    const std::size_t end = std::min(help.find(' ', pos), help.size());
    const std::string_view word = help.substr(pos, end - pos);
    // A word moves to a new line when it and its leading space would pass column 80. The first
    // word on a line is always placed, even when it is longer.
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      first = true;
    }
    if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
    pos = end + 1;
  }
  return out + "\n";
}

}  // namespace

std::string usage_line() {
  std::string line = "usage: kt-upgrade [-h] [--version]";
  // Holds the exclusive group whose bracket is still open, or -1 when none is.
  int open_group = -1;
  for (const auto& spec : kOptions) {
    if (hidden(spec)) continue;
    const int group = group_of(spec);
    // Members of the open group join it as " | " alternatives, which works because each group's
    // members are adjacent in kOptions. The first two rows give " [--download-only |
    // --skip-download]".
    if (group >= 0 && group == open_group) {
      line += " | " + usage_token(spec);
      continue;
    }
    if (open_group >= 0) line += "]";
    line += " [" + usage_token(spec);
    open_group = group;
    // An option in no group is closed at once. open_group then becomes -1, so the next option
    // doesn't close it again.
    if (group < 0) line += "]";
  }
  // Closes the bracket left open when the last visible option belonged to a group.
  if (open_group >= 0) line += "]";
  return line;
}

std::string version_text() { return std::string("kt-upgrade ") + KT_TOOL_VERSION + "\n"; }

std::string help_text() {
  std::string text = usage_line() + "\n\noptions:\n";
  text += help_entry("-h, --help", "show this help message and exit");
  text += help_entry("--version", "show program's version number and exit");
  // Help and version come first because CLI11 registers them, not kOptions.
  for (const auto& spec : kOptions)
    if (!hidden(spec)) text += help_entry(invocation(spec), spec.help);
  return text;
}

std::variant<Args, UsageExit> parse_arguments(const std::vector<std::string>& given) {
  // Short names written with "=" are rewritten first, so both the switch check and CLI11 see long
  // names.
  const std::vector<std::string> words = long_forms(given);
  CLI::App app{"", "kt-upgrade"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("--version", version_text());
  std::vector<std::pair<const OptionSpec*, CLI::Option*>> registered;
  // Each option is kept with its spec so that store() can read its results after parsing.
  for (const auto& spec : kOptions) registered.emplace_back(&spec, register_option(app, spec));
  link_exclusive_groups(registered);

  // This check runs before CLI11 parses, so a switch given a value is reported even when other
  // errors are present.
  if (auto message = switch_given_value(words)) return usage_error(*message);
  try {
    app.parse(parser_words(words));
  } catch (const CLI::CallForHelp&) {
    return UsageExit{0, help_text(), ""};
  } catch (const CLI::CallForVersion&) {
    return UsageExit{0, version_text(), ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(e.what());
  }

  // A fresh Args takes on only what was given, on top of its defaults.
  Args args;
  for (const auto& [spec, option] : registered) store(args, *spec, *option);
  return args;
}

Args arguments(int argc, const char* const* argv) {
  std::vector<std::string> words(argv, argv + argc);
  // Guarantees a first word, which long_forms() and parser_words() skip as the program name.
  if (words.empty()) words.emplace_back("kt-upgrade");
  auto parsed = parse_arguments(words);
  if (auto* args = std::get_if<Args>(&parsed)) return std::move(*args);
  const auto& stop = std::get<UsageExit>(parsed);
  // Help and version text go to standard output and errors to standard error. In each UsageExit
  // built here, one of the two strings is empty.
  std::cout << stop.out << std::flush;
  std::cerr << stop.err << std::flush;
  std::exit(stop.code);
}

// Returns the long name of the first option, in table order, that was given and isn't in
// kNodeOptions. If there is none, it returns "the server run" when none of packages,
// upgrade_client, upgrade_image or upgrade_cloner_image is set. No value means only node options
// were given and one of those four is on.
std::optional<std::string> server_only_option(const Args& args) {
  for (const auto& spec : kOptions) {
    const bool node_option =
        std::find(kNodeOptions.begin(), kNodeOptions.end(), spec.dest) != kNodeOptions.end();
    if (!node_option && given(spec, args)) return std::string(spec.long_name);
  }
  const bool node_path = args.packages || args.upgrade_client || args.upgrade_image ||
                         args.upgrade_cloner_image;
  if (!node_path) return "the server run";
  return std::nullopt;
}

}  // namespace kt::upgrade
