/*
 * Builds the two journal entries of an upgrade phase and keeps the running state between them.
 * upgrade_plan reads from the report what the phase sets out to change, and UpgradeRecord writes
 * start_entry from that plan as soon as it is constructed. Its event tap then feeds each event
 * through follow_event into an UpgradeProgress, while nodes_done and image_step_failed add what
 * the events do not show. The end entry is written once, by finished() or by the first stop event,
 * and end_entry derives the upgraded and failed lists from the plan and the progress. A random
 * systemd 128-bit id is the run id shared by both entries.
 */
#include "report/upgrade_record.hpp"

#include <fmt/format.h>
#include <systemd/sd-id128.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kt/host/hostlist.hpp"
#include "kt/host/utilities.hpp"
#include "report/report.hpp"

namespace kt::upgrade {

namespace {

// Keeps the order of `all` and drops every name that is also in `gone`; for example, all {a,b,c}
// with gone {b} gives {a,c}.
std::vector<std::string> without(const std::vector<std::string>& all,
                                 const std::vector<std::string>& gone) {
  std::vector<std::string> rest;
  std::copy_if(all.begin(), all.end(), std::back_inserter(rest), [&](const auto& name) {
    return std::find(gone.begin(), gone.end(), name) == gone.end();
  });
  return rest;
}

// A non-array value gives an empty list and non-string items are skipped, so a malformed event
// member yields nothing instead of throwing.
std::vector<std::string> texts_of(const Json& list) {
  std::vector<std::string> texts;
  if (!list.is_array()) return texts;
  for (const auto& item : list)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

std::string joined(const std::vector<std::string>& texts) {
  return fmt::format("{}", fmt::join(texts, ","));
}

// An empty list adds no field at all, so the journal never carries a field such as KT_NODES with
// an empty value; host names are compressed as a hostlist, and other names are joined by commas.
void add_list(std::vector<JournalField>& fields, const char* name,
              const std::vector<std::string>& names, bool hosts) {
  if (!names.empty()) fields.push_back({name, hosts ? compress_hostlist(names) : joined(names)});
}

// Stages of the steps after the server's: seeing one means the server's step is over.
bool after_server_step(std::string_view stage) {
  // Compared through wire_value, because events carry the stage as its wire text.
  static constexpr std::array later{
      Stage::ServerClientPivot,     Stage::ClientError,          Stage::FromNode,
      Stage::ClientUpgradeComplete, Stage::ServerUpgradeClients, Stage::ClientsUpgradeComplete,
      Stage::ServerImagePivot,      Stage::ImageError,           Stage::GeneratingCaKey,
      Stage::ServerUpgradeComplete};
  return std::any_of(later.begin(), later.end(),
                     [&](Stage member) { return wire_value(member) == stage; });
}

// A missing key gives an empty text and a string is returned as it is. A list of texts is joined
// by newlines; any other kind goes through texts_of and so yields an empty text.
std::string message_text(const Json& event, const char* key) {
  const auto value = event.find(key);
  if (value == event.end()) return {};
  if (value->is_string()) return value->get<std::string>();
  return fmt::format("{}", fmt::join(texts_of(*value), "\n"));
}

// When systemd cannot randomize the id, the id is an empty text, so both entries then carry an
// empty KT_RUN_ID and the run goes on.
std::string new_run_id() {
  sd_id128_t id{};
  if (sd_id128_randomize(&id) < 0) return {};
  char text[SD_ID128_STRING_MAX];
  return sd_id128_to_string(id, text);
}

}  // namespace

UpgradePlan upgrade_plan(const Args& args, const Json& report, bool server, bool cluster,
                         const ImageChoice& images) {
  UpgradePlan plan;
  // A report without _meta or without selected_version gives an empty selected version, not an
  // error.
  const Json meta = report.value("_meta", Json::object());
  plan.selected_version = meta.value("selected_version", std::string());
  plan.server = server;
  // With cluster false, only the version and the server flag are set, so the start entry names no
  // nodes and no images.
  if (!cluster) return plan;
  // --skip-nodes leaves the node list empty, and --force is handed on to the node selection.
  if (!args.skip_nodes) plan.nodes = nodes_to_upgrade(report, args.force);
  for (const auto& image : provisioner_images_to_upgrade(args, images.provisioner, report))
    plan.images.push_back(image.name);
  plan.cloner_images = cloner_images_to_upgrade(images.cloner, report);
  return plan;
}

JournalEntry start_entry(const UpgradePlan& plan, const Args& args, const std::string& run_id) {
  JournalEntry entry;
  // This is the same priority as a complete end entry with no failed nodes.
  entry.priority = 5;
  std::vector<std::string> parts;
  if (plan.server) parts.emplace_back("server");
  if (!plan.nodes.empty()) parts.push_back("nodes " + compress_hostlist(plan.nodes));
  if (!plan.images.empty()) parts.push_back("Provisioner images " + joined(plan.images));
  if (!plan.cloner_images.empty()) parts.push_back("Cloner images " + joined(plan.cloner_images));
  // For example, a plan with the server and Provisioner images {a,b} gives "Upgrade to V started:
  // server, Provisioner images a,b".
  entry.message = fmt::format(
      "Upgrade to {} started: {}", plan.selected_version,
      parts.empty() ? "nothing reported to change" : fmt::format("{}", fmt::join(parts, ", ")));
  entry.fields = {{"KT_PHASE", "start"},
                  {"KT_RUN_ID", run_id},
                  {"KT_SELECTED_VERSION", plan.selected_version},
                  {"KT_SERVER_UPGRADE", plan.server ? "yes" : "no"}};
  add_list(entry.fields, "KT_NODES", plan.nodes, true);
  add_list(entry.fields, "KT_IMAGES", plan.images, false);
  add_list(entry.fields, "KT_CLONER_IMAGES", plan.cloner_images, false);
  // A phase run from a report file records that file's path.
  if (args.upgrade_only) entry.fields.push_back({"KT_REPORT_FILE", *args.upgrade_only});
  return entry;
}

void follow_event(UpgradeProgress& progress, const Json& event, bool stop) {
  const std::string stage = event.value("stage", std::string());
  // This check runs before the stop check, so a stop event at a later stage still marks the
  // server's step as over. A stop only stores the event; its stage does not count toward upgraded
  // nodes, image steps or completion.
  if (after_server_step(stage)) progress.server_done = true;
  if (stop) {
    progress.stop = event;
    return;
  }
  if (stage == wire_value(Stage::ClientsUpgradeComplete))
    progress.upgraded_nodes = texts_of(event.value("upgraded", Json::array()));
  // Each image pivot counts one finished image step; end_entry combines the count with
  // cloner_step_first to tell which kinds are done.
  if (stage == wire_value(Stage::ServerImagePivot)) ++progress.image_steps_done;
  if (stage == wire_value(Stage::ServerUpgradeComplete)) progress.complete = true;
}

JournalEntry end_entry(const UpgradePlan& plan, const UpgradeProgress& progress,
                       bool cloner_step_first, const std::string& run_id) {
  // A stop event overrides completion, even when the complete stage was seen.
  const bool complete = progress.complete && !progress.stop;
  const std::vector<std::string> upgraded_nodes =
      progress.upgraded_nodes.value_or(std::vector<std::string>{});
  // Failed nodes told by the client step come first. Otherwise, when an event listed the upgraded
  // nodes, every planned node missing from that list counts as failed; with neither, no node is
  // named as failed.
  const std::vector<std::string> failed_nodes =
      progress.failed_nodes    ? *progress.failed_nodes
      : progress.upgraded_nodes ? without(plan.nodes, upgraded_nodes)
                                : std::vector<std::string>{};
  // Cloner images go first when there are any to do; each finished image step was announced.
  const int cloner_steps = cloner_step_first ? 1 : 0;
  const bool cloner_done = cloner_step_first && progress.image_steps_done >= 1;
  // Example: with the cloner step first, one pivot gives cloner_done true but provisioner_done
  // false (1 > 1 fails), and two pivots make both true; with no cloner step, one pivot already
  // makes the Provisioner step done.
  const bool provisioner_done = progress.image_steps_done > cloner_steps;
  // A failed step names its failed images; the others of its kind were upgraded only when
  // it ran them one by one (the Provisioner step).
  std::vector<std::string> upgraded_images = provisioner_done ? plan.images
                                             : progress.failed_images
                                                 ? without(plan.images, *progress.failed_images)
                                                 : std::vector<std::string>{};
  // Cloner failures are listed before Provisioner failures.
  std::vector<std::string> failed_images;
  for (const auto* told : {&progress.failed_cloner_images, &progress.failed_images}) {
    if (*told) failed_images.insert(failed_images.end(), (*told)->begin(), (*told)->end());
  }
  // When the run stopped at ImageError and no step told its failed images, the whole kind that was
  // running is named as failed: the cloner images if the cloner step came first and had not
  // finished, otherwise the Provisioner images.
  if (!progress.failed_images && !progress.failed_cloner_images && progress.stop &&
      progress.stop->value("stage", std::string()) == wire_value(Stage::ImageError))
    failed_images = cloner_step_first && !cloner_done ? plan.cloner_images : plan.images;

  // KT_SERVER_UPGRADED is yes only when the plan included the server and either the phase
  // completed or an event of a later step was seen.
  JournalEntry entry;
  entry.fields = {
      {"KT_PHASE", "end"},
      {"KT_RUN_ID", run_id},
      {"KT_SELECTED_VERSION", plan.selected_version},
      {"KT_OUTCOME", complete ? "complete" : "failed"},
      {"KT_SERVER_UPGRADED", plan.server && (complete || progress.server_done) ? "yes" : "no"}};
  add_list(entry.fields, "KT_UPGRADED_NODES", upgraded_nodes, true);
  add_list(entry.fields, "KT_FAILED_NODES", failed_nodes, true);
  // Cloner images are listed as upgraded only as a whole, once the cloner step's pivot was seen.
  if (cloner_done) add_list(entry.fields, "KT_UPGRADED_CLONER_IMAGES", plan.cloner_images, false);
  add_list(entry.fields, "KT_UPGRADED_IMAGES", upgraded_images, false);
  add_list(entry.fields, "KT_FAILED_IMAGES", failed_images, false);

  if (complete) {
    // A complete phase with failed nodes still reports complete, but at priority 4 and with the
    // failed nodes named in the message.
    entry.priority = failed_nodes.empty() ? 5 : 4;
    entry.message = failed_nodes.empty()
                        ? fmt::format("Upgrade to {} complete", plan.selected_version)
                        : fmt::format("Upgrade to {} complete, nodes failed: {}",
                                      plan.selected_version, compress_hostlist(failed_nodes));
    return entry;
  }
  // With a stop event, the error is the event's stderr member, either a text or a list of texts
  // joined by lines.
  const std::string error =
      progress.stop ? message_text(*progress.stop, "stderr") : "the upgrade phase did not finish";
  entry.priority = 3;
  entry.message = fmt::format("Upgrade to {} failed: {}", plan.selected_version, error);
  entry.fields.push_back({"KT_ERROR", error});
  // An interrupt ends the run without a stage.
  if (progress.stop && !progress.stop->value("stage", std::string()).empty())
    entry.fields.push_back({"KT_ERROR_STAGE", progress.stop->value("stage", std::string())});
  return entry;
}

// cloner_step_first_ is true when the cloner selection is not a bool, or is the bool true. The
// tap's callback captures this, and copying is deleted. The tap is the last member, so every other
// member is initialized before an event can reach on_event. The start entry is built from plan_,
// because the parameter has already been moved from.
UpgradeRecord::UpgradeRecord(const ServerState& state, UpgradePlan plan, JournalSink sink)
    : args_(state.args),
      cloner_step_first_(!std::holds_alternative<bool>(state.cloner) ||
                         std::get<bool>(state.cloner)),
      plan_(std::move(plan)),
      sink_(std::move(sink)),
      run_id_(new_run_id()),
      tap_([this](const Json& event, bool stop) { on_event(event, stop); }) {
  write(start_entry(plan_, args_, run_id_));
}

// ended_ makes sure the end entry is written at most once, whether finished() or a stop came
// first; without a stop, the phase counts as complete.
void UpgradeRecord::finished() {
  if (ended_) return;
  ended_ = true;
  if (!progress_.stop) progress_.complete = true;
  write(end_entry(plan_, progress_, cloner_step_first_, run_id_));
}

// This replaces any upgraded list taken from a clients-upgrade-complete event, and the failed list
// given here then takes precedence in end_entry.
void UpgradeRecord::nodes_done(std::vector<std::string> upgraded, std::vector<std::string> failed) {
  progress_.upgraded_nodes = std::move(upgraded);
  progress_.failed_nodes = std::move(failed);
}

// With no value, every image of that kind in the plan counts as failed.
void UpgradeRecord::image_step_failed(bool cloner,
                                      std::optional<std::vector<std::string>> failed) {
  const auto& chosen = cloner ? plan_.cloner_images : plan_.images;
  (cloner ? progress_.failed_cloner_images : progress_.failed_images) = failed.value_or(chosen);
}

// Events that arrive after the end entry are ignored; a stop event writes the end entry at once.
void UpgradeRecord::on_event(const Json& event, bool stop) {
  if (ended_) return;
  follow_event(progress_, event, stop);
  if (stop) finished();
}

// Without a sink nothing is written. A failing sink is reported only with --debug and only once
// per record, so journal trouble never changes the run.
void UpgradeRecord::write(const JournalEntry& entry) {
  if (!sink_) return;
  const auto sent = sink_(entry);
  if (sent.failed && args_.debug && !failure_shown_) {
    failure_shown_ = true;
    eprint("Cannot write to the journal: " + sent.error);
  }
}

}  // namespace kt::upgrade
