// What the nodes answer to the package query: every line through the fan-out's collector
// (JSON events with --debug, and the echo of text mode), then the answer entered in the report
// and the choice of the nodes to upgrade. The first line is the selected version, the second
// the node's exit status with, after a space, an SSH error of its client; the rest is what the
// node printed, line by line.
#include <charconv>
#include <cstdlib>

#include "cluster/clients.hpp"
#include "front/cli.hpp"
#include "fuzz.hpp"
#include "report/report.hpp"

using kt::Json;

namespace {

constexpr const char* kHost = "10.1.0.7";
constexpr const char* kNode = "node07";

// The collector's lines for the host after every line went through it.
std::vector<std::string> collected(const kt::upgrade::Args& args, bool echo,
                                   kt::KTSSHClient& client,
                                   const std::vector<std::string_view>& lines) {
  kt::upgrade::SSHCache cache(args, {{kHost, kNode}}, echo);
  for (const auto line : lines) cache.callback(client, "stdout", line);
  const auto found = cache.lines().find(kHost);
  return found == cache.lines().end() ? std::vector<std::string>{} : found->second;
}

void check_event_text(std::string_view line) {
  const std::string text = kt::upgrade::from_node_text(kNode, line);
  const auto decoded = Json::parse(line, nullptr, false);
  if (!decoded.is_discarded() && decoded.is_object()) {
    if (!text.starts_with("From node 'node07': ")) abort();
  } else if (text != "Invalid response from node: node07") {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kt::fuzz::silence_output();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [selected, rest] = kt::fuzz::split_first_line(kt::fuzz::text_of(data, size));
  const auto [status, output] = kt::fuzz::split_first_line(rest);
  const std::vector<std::string_view> lines =
      output.empty() ? std::vector<std::string_view>{} : kt::fuzz::lines_of(output);

  kt::KTSSHClient client(kHost);
  const auto space = status.find(' ');
  std::from_chars(status.data(), status.data() + status.substr(0, space).size(), client.exit_code);
  if (space != std::string_view::npos) client.errors.emplace_back(status.substr(space + 1));

  kt::upgrade::Args json_args;
  json_args.json = true;
  json_args.debug = true;
  const auto kept = collected(json_args, false, client, lines);
  if (kept.size() != lines.size() || !std::equal(kept.begin(), kept.end(), lines.begin())) abort();
  if (collected(kt::upgrade::Args{}, true, client, lines) != kept) abort();
  for (const auto line : lines) check_event_text(line);

  Json report = kt::upgrade::empty_report();
  report["_meta"]["selected_version"] = std::string(selected);
  const bool answered =
      kt::upgrade::enter_client_answer(report, kNode, client, kept.empty() ? nullptr : &kept,
                                       std::string(selected));
  const Json& entry = report["clients"][kNode];
  const Json& differs = report["_meta"]["clients"][kNode];
  if (answered != (entry.is_object() && differs.is_boolean())) abort();
  if (!answered && !(entry.size() == 1 && entry.contains("error") && entry.at("error").is_string() &&
                     differs.is_null()))
    abort();
  if (client.exit_code == 0 && client.errors.empty() && !answered) {
    // Refused only when no line decodes as a JSON object.
    for (const auto line : lines) {
      const auto decoded = Json::parse(line, nullptr, false);
      if (!decoded.is_discarded() && decoded.is_object()) abort();
    }
  }

  const auto forced = kt::upgrade::nodes_to_upgrade(report, true);
  if (forced != std::vector<std::string>{kNode}) abort();
  const auto chosen = kt::upgrade::nodes_to_upgrade(report, false);
  if (!chosen.empty() && (!answered || chosen != forced)) abort();
  return 0;
}
