// The journal record of an upgrade phase, with a sink that keeps the entries instead of the
// journal: what the start entry says will change, what the end entry says happened, the end
// entry of a phase that a fatal stop ends, and a journal that cannot be reached.
#include "report/upgrade_record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/run_in_child.hpp"
#include "front/events.hpp"

namespace {

using kt::Json;
using kt::upgrade::Args;
using kt::upgrade::JournalEntry;
using kt::upgrade::Stage;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Fields = std::map<std::string, std::string>;

// Gathers an entry's fields into a map keyed by name, so the tests compare them without regard to
// their order; a name given twice keeps its last value.
Fields fields_of(const JournalEntry& entry) {
  Fields fields;
  for (const auto& field : entry.fields) fields[field.name] = field.value;
  return fields;
}

// Equals selected_version in every report below, so each plan and message is expected to name this
// version.
const char* const kSelected = "2.24.05-12";

// A report after a dry run of four nodes and two images of each kind.
Json cluster_report() {
  // Only images marked true are planned: id-a is listed under its name "compute", while id-b
  // (false) and the Cloner image "old" (null) are left out. node01 is the only client whose
  // kestrune is older than the selected version.
  return Json::parse(R"({
    "_meta": {"selected_version": "2.24.05-12", "server": true,
              "hosts": {"node01": "n1", "node02": "n2", "node03": "n3", "node04": "n4"},
              "images": {"id-a": true, "id-b": false}, "names": {"id-a": "compute"},
              "cloner-images": {"golden": true, "old": null}},
    "clients": {
      "node01": {"kestrune": "2.24.01-3"},
      "node02": {"kestrune": "2.24.05-12"},
      "node03": {"error": "Cannot SSH to node 'node03': Exit code 255"},
      "node04": {"kestrune": "2.24.05-12", "kestrune-client": "2.24.09-40"}
    }})");
}

// Builds a run state from the given arguments, a fixed API address and program path, every
// Provisioner image selected, the given Cloner choice and an empty package set; the tests pass
// false for the Cloner choice.
kt::upgrade::ServerState server_state(const Args& args, kt::upgrade::ClonerSelection cloner) {
  kt::upgrade::ServerState state{args,
                                 "http://localhost:13201/api",
                                 "/usr/sbin/kt-upgrade",
                                 kt::upgrade::ImageSelection{true},
                                 cloner,
                                 std::make_shared<kt::upgrade::Packages>()};
  return state;
}

// The plan lists the selected version, the nodes that would change and the images that would
// change, in the order they appear in the report.
TEST(UpgradePlan, ReadsWhatTheReportSaysWillChange) {
  struct Case {
    const char* name;
    Args args;
    bool cluster;
    std::vector<std::string> nodes;
    std::vector<std::string> images;
    std::vector<std::string> cloner_images;
  };
  Args force;
  force.force = true;
  Args skip_nodes;
  skip_nodes.skip_nodes = true;
  // Forcing takes every client, the one whose query failed included. Skipping nodes empties the
  // node list but keeps the images. With the fourth argument false ("server only"), neither nodes
  // nor images are planned.
  const std::vector<Case> cases{
      // node02 is up to date, node03 failed its query, node04 is newer.
      {"plain", Args{}, true, {"node01"}, {"compute"}, {"golden"}},
      {"force takes every node",
       force,
       true,
       {"node01", "node02", "node03", "node04"},
       {"compute"},
       {"golden"}},
      {"skip-nodes", skip_nodes, true, {}, {"compute"}, {"golden"}},
      {"server only", Args{}, false, {}, {}, {}},
  };
  // Selects every Provisioner and Cloner image, so in these cases the image lists depend only on
  // the report's marks.
  const kt::upgrade::ImageChoice every{kt::upgrade::ImageSelection{true}, kt::upgrade::ClonerSelection{true}};
  for (const auto& c : cases) {
    // The third argument is true in every case here; only the fourth, c.cluster, varies.
    const auto plan = kt::upgrade::upgrade_plan(c.args, cluster_report(), true, c.cluster, every);
    EXPECT_EQ(plan.selected_version, kSelected) << c.name;
    EXPECT_EQ(plan.nodes, c.nodes) << c.name;
    EXPECT_EQ(plan.images, c.images) << c.name;
    EXPECT_EQ(plan.cloner_images, c.cloner_images) << c.name;
  }
}

// The images are those the run chooses among the marked ones, as the image steps choose.
TEST(UpgradePlan, ImagesAreTheOnesThisRunChooses) {
  // id-a and id-b are marked true and id-c false, and only id-a has a name; "old" is null among
  // the Cloner images.
  const Json report = Json::parse(R"({
    "_meta": {"selected_version": "2.24.05-12",
              "images": {"id-a": true, "id-b": true, "id-c": false}, "names": {"id-a": "compute"},
              "cloner-images": {"golden": true, "silver": true, "old": null}}})");
  using kt::upgrade::ClonerSelection;
  using kt::upgrade::ImageSelection;
  using List = std::vector<std::string>;
  Args all_images;
  all_images.all_images = true;
  struct Case {
    const char* name;
    Args args;
    kt::upgrade::ImageChoice choice;
    List images, cloner_images;
  };
  // No selection gives no images even though some are marked. All_images lists a nameless image by
  // its identifier (id-b) and leaves out unmarked ones. Asking for "compute" and "id-c" keeps only
  // "compute", since id-c is not marked. "silver" and "old" keep only "silver". An identifier
  // matches an image that has no name, and an empty Cloner list selects none.
  const std::vector<Case> cases{
      {"no selection", Args{}, {ImageSelection{}, ClonerSelection{false}}, {}, {}},
      {"all", all_images, {ImageSelection{true}, ClonerSelection{true}}, {"compute", "id-b"}, {"golden", "silver"}},
      {"by name and by identifier", Args{}, {ImageSelection{List{"compute", "id-c"}}, ClonerSelection{List{"silver", "old"}}},
       {"compute"}, {"silver"}},
      {"by identifier", Args{}, {ImageSelection{List{"id-b"}}, ClonerSelection{List{}}}, {"id-b"}, {}},
  };
  for (const auto& c : cases) {
    const auto plan = kt::upgrade::upgrade_plan(c.args, report, false, true, c.choice);
    EXPECT_EQ(plan.images, c.images) << c.name;
    EXPECT_EQ(plan.cloner_images, c.cloner_images) << c.name;
  }
}

// A start entry summarises the plan at priority 5: the message lists server, nodes, Provisioner
// images and Cloner images in that order, and each part is also given as its own field.
TEST(UpgradePlan, StartEntryNamesTheVersionAndWhatChanges) {
  const kt::upgrade::ImageChoice every{kt::upgrade::ImageSelection{true}, kt::upgrade::ClonerSelection{true}};
  const auto plan = kt::upgrade::upgrade_plan(Args{}, cluster_report(), true, true, every);
  Args replay;
  replay.upgrade_only = "/tmp/kt-upgrade-report-x.json";
  // The replay path given as upgrade_only becomes KT_REPORT_FILE; the last argument becomes
  // KT_RUN_ID.
  const auto entry = kt::upgrade::start_entry(plan, replay, "run-1");
  EXPECT_EQ(entry.message,
            "Upgrade to 2.24.05-12 started: server, nodes node01, Provisioner images compute, "
            "Cloner images golden");
  EXPECT_EQ(entry.priority, 5);
  EXPECT_EQ(fields_of(entry), (Fields{{"KT_PHASE", "start"},
                                      {"KT_RUN_ID", "run-1"},
                                      {"KT_SELECTED_VERSION", "2.24.05-12"},
                                      {"KT_SERVER_UPGRADE", "yes"},
                                      {"KT_NODES", "node01"},
                                      {"KT_IMAGES", "compute"},
                                      {"KT_CLONER_IMAGES", "golden"},
                                      {"KT_REPORT_FILE", "/tmp/kt-upgrade-report-x.json"}}));

  // A report with no clients and no images, with the server not upgraded, gives a message saying
  // nothing changes. The list fields are then left out, not written empty.
  const auto nothing = kt::upgrade::start_entry(
      kt::upgrade::upgrade_plan(
          Args{}, Json::parse(R"({"_meta": {"selected_version": "2.24.05-12"}})"), false, true, every),
      Args{}, "run-2");
  EXPECT_EQ(nothing.message, "Upgrade to 2.24.05-12 started: nothing reported to change");
  EXPECT_EQ(fields_of(nothing).count("KT_NODES"), 0u);
}

// Builds a progress event whose "stage" member is the given stage, then copies in each member of
// extra; an extra member named "stage" would replace it.
Json event(const char* stage, Json extra = Json::object()) {
  Json e{{"stage", stage}};
  for (const auto& [name, value] : extra.items()) e[name] = value;
  return e;
}

// Planned: the server, three nodes, one Provisioner image and one Cloner image.
TEST(UpgradePlan, EndEntryFollowsTheEvents) {
  kt::upgrade::UpgradePlan plan;
  plan.selected_version = kSelected;
  plan.server = true;
  plan.nodes = {"node01", "node02", "node03"};
  plan.images = {"compute"};
  plan.cloner_images = {"golden"};
  struct Case {
    const char* name;
    std::vector<std::pair<Json, bool>> events;
    int priority;
    std::string message;
    Fields fields;
  };
  // As the cases show, the first server-image-pivot counts the Cloner images as upgraded and the
  // second counts the Provisioner images. Failed nodes are the planned ones missing from
  // "upgraded", for example node01 and node03 written as node[01,03]. Priority is 5 when complete,
  // 4 when complete with failed nodes, and 3 when failed. A stderr given as an array is joined
  // with newlines. With no client event, no node fields appear.
  const std::vector<Case> cases{
      {"complete",
       {{event("waiting-for-server"), false},
        {event("clients-upgrade-complete", {{"upgraded", {"node01", "node02", "node03"}}}), false},
        {event("server-image-pivot"), false},
        {event("server-image-pivot"), false},
        {event("server-upgrade-complete"), false}},
       5,
       "Upgrade to 2.24.05-12 complete",
       {{"KT_PHASE", "end"},
        {"KT_RUN_ID", "r"},
        {"KT_SELECTED_VERSION", "2.24.05-12"},
        {"KT_OUTCOME", "complete"},
        {"KT_SERVER_UPGRADED", "yes"},
        {"KT_UPGRADED_NODES", "node[01-03]"},
        {"KT_UPGRADED_CLONER_IMAGES", "golden"},
        {"KT_UPGRADED_IMAGES", "compute"}}},
      {"complete with failed nodes",
       {{event("clients-upgrade-complete", {{"upgraded", {"node02"}}}), false},
        {event("server-image-pivot"), false},
        {event("server-image-pivot"), false},
        {event("server-upgrade-complete"), false}},
       4,
       "Upgrade to 2.24.05-12 complete, nodes failed: node[01,03]",
       {{"KT_PHASE", "end"},
        {"KT_RUN_ID", "r"},
        {"KT_SELECTED_VERSION", "2.24.05-12"},
        {"KT_OUTCOME", "complete"},
        {"KT_SERVER_UPGRADED", "yes"},
        {"KT_UPGRADED_NODES", "node02"},
        {"KT_FAILED_NODES", "node[01,03]"},
        {"KT_UPGRADED_CLONER_IMAGES", "golden"},
        {"KT_UPGRADED_IMAGES", "compute"}}},
      {"server step stopped",
       {{event("server-upgrade-packages"), false},
        {event("server-error", {{"stderr", "Could not upgrade server packages:\nconflict"}}),
         true}},
       3,
       "Upgrade to 2.24.05-12 failed: Could not upgrade server packages:\nconflict",
       {{"KT_PHASE", "end"},
        {"KT_RUN_ID", "r"},
        {"KT_SELECTED_VERSION", "2.24.05-12"},
        {"KT_OUTCOME", "failed"},
        {"KT_SERVER_UPGRADED", "no"},
        {"KT_ERROR", "Could not upgrade server packages:\nconflict"},
        {"KT_ERROR_STAGE", "server-error"}}},
      {"Provisioner step stopped",
       {{event("clients-upgrade-complete", {{"upgraded", Json::array()}}), false},
        {event("server-image-pivot"), false},
        {event("image-error", {{"stderr", {"compute: no space", "left"}}}), true}},
       3,
       "Upgrade to 2.24.05-12 failed: compute: no space\nleft",
       {{"KT_PHASE", "end"},
        {"KT_RUN_ID", "r"},
        {"KT_SELECTED_VERSION", "2.24.05-12"},
        {"KT_OUTCOME", "failed"},
        {"KT_SERVER_UPGRADED", "yes"},
        {"KT_FAILED_NODES", "node[01-03]"},
        {"KT_UPGRADED_CLONER_IMAGES", "golden"},
        {"KT_FAILED_IMAGES", "compute"},
        {"KT_ERROR", "compute: no space\nleft"},
        {"KT_ERROR_STAGE", "image-error"}}},
  };
  // Each case starts from a fresh progress and feeds its events in order; the bool marks the event
  // that stops the run.
  for (const auto& c : cases) {
    kt::upgrade::UpgradeProgress progress;
    for (const auto& [e, stop] : c.events) kt::upgrade::follow_event(progress, e, stop);
    const auto entry = kt::upgrade::end_entry(plan, progress, true, "r");
    EXPECT_EQ(entry.priority, c.priority) << c.name;
    EXPECT_EQ(entry.message, c.message) << c.name;
    EXPECT_EQ(fields_of(entry), c.fields) << c.name;
  }
}

// What the steps told the record where the events do not show it: the client step's
// outcome (also when the images question ended it), the images a failed step names, and an
// interrupt, which has no stage.
TEST(UpgradePlan, EndEntryTakesWhatTheStepsTold) {
  // The plan has no server upgrade, and two Provisioner images, so a single failure can leave the
  // other one upgraded.
  kt::upgrade::UpgradePlan plan;
  plan.selected_version = kSelected;
  plan.nodes = {"node01", "node02"};
  plan.images = {"compute", "login"};
  plan.cloner_images = {"golden"};
  struct Case {
    const char* name;
    std::function<void(kt::upgrade::UpgradeProgress&)> tell;
    Fields expected;  // fields checked, "<none>" for one that must be missing
  };
  // These cases set the progress fields directly, the way the steps report them, instead of going
  // through follow_event.
  const std::vector<Case> cases{
      {"complete after the images question",
       [](auto& p) {
         // The image question ended the run after the client step: the nodes are reported, but
         // with no image step done neither image field appears.
         p.upgraded_nodes = std::vector<std::string>{"node01"};
         p.failed_nodes = std::vector<std::string>{"node02"};
         p.complete = true;
       },
       {{"KT_OUTCOME", "complete"}, {"KT_UPGRADED_NODES", "node01"}, {"KT_FAILED_NODES", "node02"},
        {"KT_UPGRADED_IMAGES", "<none>"}, {"KT_FAILED_IMAGES", "<none>"}}},
      {"one Provisioner image failed",
       [](auto& p) {
         p.upgraded_nodes = std::vector<std::string>{"node01", "node02"};
         p.failed_nodes = std::vector<std::string>{};
         // One image step done counts the Cloner images as upgraded. The Provisioner step then
         // upgraded "compute" and failed "login", so a failed image is removed from the upgraded
         // list.
         p.image_steps_done = 1;
         p.failed_images = std::vector<std::string>{"login"};
         p.stop = Json{{"stage", "image-error"}, {"stderr", "Error upgrading image 'login': x"}};
       },
       {{"KT_OUTCOME", "failed"}, {"KT_FAILED_NODES", "<none>"}, {"KT_UPGRADED_CLONER_IMAGES", "golden"},
        {"KT_UPGRADED_IMAGES", "compute"}, {"KT_FAILED_IMAGES", "login"}, {"KT_ERROR_STAGE", "image-error"}}},
      {"the Cloner step failed",
       [](auto& p) {
         // With no image step done, the failed Cloner image is listed under KT_FAILED_IMAGES, and
         // neither upgraded list appears.
         p.failed_cloner_images = std::vector<std::string>{"golden"};
         p.stop = Json{{"stage", "image-error"}, {"stderr", "read-only"}};
       },
       {{"KT_UPGRADED_CLONER_IMAGES", "<none>"}, {"KT_UPGRADED_IMAGES", "<none>"}, {"KT_FAILED_IMAGES", "golden"}}},
      {"interrupted",
       [](auto& p) { p.stop = Json{{"stderr", "Interrupted"}}; },
       {{"KT_OUTCOME", "failed"}, {"KT_ERROR", "Interrupted"}, {"KT_ERROR_STAGE", "<none>"}}},
  };
  for (const auto& c : cases) {
    kt::upgrade::UpgradeProgress progress;
    c.tell(progress);
    const Fields fields = fields_of(kt::upgrade::end_entry(plan, progress, true, "r"));
    for (const auto& [name, value] : c.expected) {
      const auto found = fields.find(name);
      EXPECT_EQ(found == fields.end() ? "<none>" : found->second, value) << c.name << " " << name;
    }
  }
  // Failed nodes given with no upgraded list, on a complete run, still give priority 4 and name
  // the failed node in the message.
  kt::upgrade::UpgradeProgress told;
  told.failed_nodes = std::vector<std::string>{"node02"};
  told.complete = true;
  const auto entry = kt::upgrade::end_entry(plan, told, true, "r");
  EXPECT_EQ(entry.message, "Upgrade to 2.24.05-12 complete, nodes failed: node02");
  EXPECT_EQ(entry.priority, 4);
}

// Entries a sink got, one "PHASE|MESSAGE" line each, in a file the forked child shares.
class EntryFile {
 public:
  // The temporary file is opened before the child is forked, so the child's writes go to a file
  // the parent can read after the child ends; the file is removed when it is closed.
  EntryFile() : file_(std::tmpfile()) {}
  ~EntryFile() { std::fclose(file_); }
  // The sink writes one line per entry and flushes it at once, so the line is in the file however
  // the child ends. With fail set, every write reports an error carrying that message.
  kt::upgrade::JournalSink sink(bool fail = false) {
    return [this, fail](const JournalEntry& entry) {
      std::fprintf(file_, "%s|%s\n", fields_of(entry)["KT_PHASE"].c_str(), entry.message.c_str());
      std::fflush(file_);
      return fail ? kt::Result<bool>::fail("No such file or directory")
                  : kt::Result<bool>::ok(true);
    };
  }
  std::string text() { return kt::testing::read_whole(file_); }

 private:
  std::FILE* file_;
};

// Plans only the server upgrade, so start messages read "started: server".
kt::upgrade::UpgradePlan server_plan() {
  kt::upgrade::UpgradePlan plan;
  plan.selected_version = kSelected;
  plan.server = true;
  return plan;
}

// Building the record writes the start entry. The jprint at the server-complete stage is what
// makes the end entry say "complete". A second finished() adds nothing.
TEST(UpgradeRecord, WritesStartAndEndOfACompletePhase) {
  EntryFile entries;
  const auto run = kt::testing::run_in_child([&] {
    const auto state = server_state(Args{}, false);
    kt::upgrade::UpgradeRecord record(state, server_plan(), entries.sink());
    kt::upgrade::jprint(state, "Upgrade complete!", Stage::ServerUpgradeComplete);
    record.finished();
    record.finished();  // once only
  });
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Upgrade complete!\n");  // the terminal output is unchanged
  EXPECT_EQ(entries.text(),
            "start|Upgrade to 2.24.05-12 started: server\n"
            "end|Upgrade to 2.24.05-12 complete\n");
}

// In both text and JSON modes, jquit ends the child with code 1 after the end entry has been
// written, with the jquit message as the error.
TEST(UpgradeRecord, AFatalStopWritesTheEndBeforeTheProcessEnds) {
  for (const bool json : {false, true}) {
    EntryFile entries;
    const auto run = kt::testing::run_in_child([&] {
      Args args;
      args.json = json;
      const auto state = server_state(args, false);
      kt::upgrade::UpgradeRecord record(state, server_plan(), entries.sink());
      kt::upgrade::jquit(state, "Invalid upgrade report given", Stage::ServerError);
    });
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(entries.text(),
              "start|Upgrade to 2.24.05-12 started: server\n"
              "end|Upgrade to 2.24.05-12 failed: Invalid upgrade report given\n")
        << json;
  }
}

// Once the record has been finished and destroyed, a later fatal stop exits with code 1 but adds
// no entry.
TEST(UpgradeRecord, StopsAfterTheRecordEndedLeaveNoEntry) {
  EntryFile entries;
  const auto run = kt::testing::run_in_child([&] {
    const auto state = server_state(Args{}, false);
    {
      kt::upgrade::UpgradeRecord record(state, server_plan(), entries.sink());
      record.finished();
    }
    kt::upgrade::jquit(state, "later", Stage::ServerError);
  });
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(entries.text(),
            "start|Upgrade to 2.24.05-12 started: server\n"
            "end|Upgrade to 2.24.05-12 complete\n");
}

// Every sink write fails, yet the run ends with code 0 and its output is unchanged. The sink's
// error appears on standard error only with debug, and only as one line.
TEST(UpgradeRecord, NoJournalGoesOnWithOneDebugLineAtMost) {
  for (const bool debug : {false, true}) {
    EntryFile entries;
    const auto run = kt::testing::run_in_child([&] {
      Args args;
      args.debug = debug;
      const auto state = server_state(args, false);
      kt::upgrade::UpgradeRecord record(state, server_plan(), entries.sink(true));
      kt::upgrade::jprint(state, "Upgrade complete!", Stage::ServerUpgradeComplete);
      record.finished();
    });
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Upgrade complete!\n");
    if (debug) {
      EXPECT_EQ(run.err, "Cannot write to the journal: No such file or directory\n");
    } else {
      EXPECT_THAT(run.err, IsEmpty());
    }
  }
}

}  // namespace
