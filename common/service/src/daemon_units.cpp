/*
 * Builds a JSON catalogue of the suite's units from a fixed table and reports, for one node type,
 * which of those units systemd knows and how they run. The constructor turns the table into
 * units_. status walks units_ and keeps the entries whose type list holds the node type. It seeds
 * each report with null states and installed false, then overwrites fields one at a time from live
 * systemd queries. Each unit is queried through its own KTSystemdUnit, and every property read
 * opens and closes its own system-bus connection.
 */
#include "kt/service/daemon_units.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "kt/service/systemd.hpp"

namespace kt {
namespace {

// One row of the table: the full unit name is the key, the short name and description are shown to
// users, and types lists the node types that run the unit.
struct CatalogueEntry {
  std::string unit;
  std::string name;
  std::vector<std::string> types;
  std::string description;
};

// In report order.
const std::vector<CatalogueEntry>& catalogue() {
  // A function-local static, built once on first call and shared by every KTCDaemonUnits after
  // that.
  static const std::vector<CatalogueEntry> entries = {
      {"munge.service",
       "munge",
       {"server", "client"},
       "The encryption and authorization service used by Kestrune"},
      {"mongod.service",
       "mongod",
       {"server"},
       "The mongo database used to hold Kestrune configuration"},
      {"cockpit.socket",
       "cockpit",
       {"server"},
       "This web user interface server. WARNING if you stop this service you will have to restart "
       "from the command line"},
      {"kt-serverd.service", "kt-serverd", {"server"}, "The main Kestrune server daemon"},
      {"kt-ipxe-serverd.service",
       "kt-ipxe-serverd",
       {"server"},
       "Server to handle https based network boot requests"},
      {"kt-console-serverd.service",
       "kt-console-serverd",
       {"server"},
       "Console server to provide CLI console to nodes while booting provisioner"},
      {"kt-clientd.service",
       "kt-clientd",
       {"client", "server"},
       "The client process that configures this node"},
      {"kt-remoted.service",
       "kt-remoted",
       {"client", "server"},
       "Allow for authenticated, and encrypted remote command execution on nodes"},
      {"kt-statsd.service",
       "kt-statsd",
       {"server"},
       "Stat collection server, reaches out to all nodes to collect stats from kt-clientd"},
      {"kt-external-statsd.service",
       "kt-external-statsd",
       {"server"},
       "Stat collection for 'external stats' (i.e. snmp, access, chassis bmc, etc)"},
      {"kt-packaged.service",
       "kt-packaged",
       {"server"},
       "Optional service to provide a local yum repo for your cluster"},
      {"dirsrv@kestrune.service",
       "dirsrv@kestrune",
       {"server"},
       "Kestrune's internal LDAP instance for users and groups"},
      {"om-serverd.service",
       "om-serverd",
       {"server"},
       "Ombrel AI server process, analyze your syslog with the power of AI"},
  };
  return entries;
}

// Keyed by full unit name, each value holding the row's types, short name and description; rows
// are copied as given.
Json build_catalogue() {
  Json units = Json::object();
  for (const auto& entry : catalogue())
    units[entry.unit] = {
        {"type", entry.types}, {"name", entry.name}, {"description", entry.description}};
  return units;
}

// True when node_type equals any string in the entry's "type" array. With this table "client"
// matches three rows and "server" matches all thirteen; a type no row lists, such as "compute",
// gives an empty report.
bool belongs_to(const Json& entry, const std::string& node_type) {
  for (const auto& type : entry["type"])
    if (type == node_type) return true;
  return false;
}

// Fills the states of one unit in order; a failure leaves the rest as it was.
void read_states(const std::string& unit_name, Json& report) {
  try {
    // A fresh unit object per name, so each unit's queries are independent of the others.
    KTSystemdUnit unit(unit_name);
    // systemd loads any name on request: a unit without a unit file is not installed.
    if (unit.load_state() == "not-found") return;
    // Written in this order so that a throw part-way keeps what is already set. If only the last
    // read throws, the unit still counts as installed, with status and enabled filled but no
    // "start_timestamp" key.
    report["status"] = unit.status();
    // The folded unit-file state, so "enabled-runtime" is reported as "enabled".
    report["enabled"] = unit.state();
    report["installed"] = true;
    report["start_timestamp"] = unit.start_timestamp();
  } catch (const std::exception&) {
    // No bus, or a property this unit does not have (a socket has no main process).
  }
}

}  // namespace

KTCDaemonUnits::KTCDaemonUnits(std::string node_type)
    : node_type_(std::move(node_type)), units_(build_catalogue()) {}

Json KTCDaemonUnits::status() const {
  Json report = Json::object();
  for (const auto& [unit_name, entry] : units_.items()) {
    if (!belongs_to(entry, node_type_)) continue;
    // operator[] inserts the key, so the entry exists even when every query below fails.
    Json& unit_report = report[unit_name];
    unit_report = {{"name", entry["name"]},
                   {"description", entry["description"]},
                   {"enabled", nullptr},
                   {"status", nullptr},
                   {"installed", false}};
    // Overwrites the seeded nulls only for the reads that succeed.
    read_states(unit_name, unit_report);
  }
  return report;
}

}  // namespace kt
