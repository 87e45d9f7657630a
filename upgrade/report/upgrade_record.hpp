#pragma once
// The journal record of an upgrade phase: one entry when it starts (the selected version and
// what the report says will change), one when it ends (what was upgraded, what failed, the
// outcome), also when a fatal stop ends it. Nothing of it reaches the terminal or the event
// stream; a journal that cannot be reached changes nothing (a --debug line at most).
#include <optional>
#include <string>
#include <vector>

#include "front/events.hpp"
#include "front/state.hpp"
#include "kt/host/json.hpp"
#include "report/journal.hpp"

namespace kt::upgrade {

// What the upgrade phase sets out to do, read from the report.
struct UpgradePlan {
  std::string selected_version;
  bool server = false;
  std::vector<std::string> nodes;   // the nodes the client step will upgrade
  std::vector<std::string> images;  // Provisioner image names
  std::vector<std::string> cloner_images;
};

// The run's image selections, which the image steps apply to the report's marks.
struct ImageChoice {
  ImageSelection provisioner;  // no value: no Provisioner step
  ClonerSelection cloner = false;
};

// `server`: the server's packages will be upgraded; `cluster`: nodes and images are not
// left out (neither --server-only nor the 1.x rule). The images are those the run chooses.
UpgradePlan upgrade_plan(const Args& args, const Json& report, bool server, bool cluster,
                         const ImageChoice& images);

// The start entry.
JournalEntry start_entry(const UpgradePlan& plan, const Args& args, const std::string& run_id);

// What the event stream showed of the phase.
struct UpgradeProgress {
  bool server_done = false;                                // a later step began
  std::optional<std::vector<std::string>> upgraded_nodes;  // from "clients-upgrade-complete"
  int image_steps_done = 0;                                // "server-image-pivot" events
  bool complete = false;                                   // "server-upgrade-complete"
  std::optional<Json> stop;                                // the stop event that ended the run
  // Told by the steps themselves, where the events do not show it.
  std::optional<std::vector<std::string>> failed_nodes;
  std::optional<std::vector<std::string>> failed_images;  // of a failed Provisioner step
  std::optional<std::vector<std::string>> failed_cloner_images;
};

// Follows one event of the phase.
void follow_event(UpgradeProgress& progress, const Json& event, bool stop);

// The end entry.
JournalEntry end_entry(const UpgradePlan& plan, const UpgradeProgress& progress,
                       bool cloner_step_first, const std::string& run_id);

// Writes the start entry when made and the end entry at finished() or at a stop; taps the
// event stream in between.
class UpgradeRecord {
 public:
  UpgradeRecord(const ServerState& state, UpgradePlan plan, JournalSink sink);
  ~UpgradeRecord() = default;
  UpgradeRecord(const UpgradeRecord&) = delete;
  UpgradeRecord& operator=(const UpgradeRecord&) = delete;

  // The end entry of a phase that reached "Upgrade complete!".
  void finished();

  // The client step's outcome: what it upgraded and what failed, also where it ended
  // without saying so (a question that skips the images).
  void nodes_done(std::vector<std::string> upgraded, std::vector<std::string> failed);

  // An image step failed: the images of that kind that failed, or with no value every image
  // of that kind the run chose.
  void image_step_failed(bool cloner, std::optional<std::vector<std::string>> failed);

 private:
  void write(const JournalEntry& entry);
  void on_event(const Json& event, bool stop);

  const Args& args_;
  bool cloner_step_first_;
  UpgradePlan plan_;
  JournalSink sink_;
  std::string run_id_;
  UpgradeProgress progress_;
  bool ended_ = false;
  bool failure_shown_ = false;
  EventTap tap_;
};

}  // namespace kt::upgrade
