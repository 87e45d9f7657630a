#pragma once
// The catalogue of the suite's systemd units on server and compute nodes, and a report of
// whether each is installed, enabled and running.
#include <string>

#include "kt/host/json.hpp"

namespace kt {

class KTCDaemonUnits {
 public:
  explicit KTCDaemonUnits(std::string node_type = "client");

  const std::string& node_type() const { return node_type_; }
  // Unit name to {"type": [node types], "name": short name, "description": text}.
  const Json& units() const { return units_; }

  // Unit name to {"name", "description", "enabled", "status", "installed"
  // [, "start_timestamp"]} for the units of this node type, in catalogue order. Never throws:
  // a unit that cannot be read keeps what was read before the failure.
  Json status() const;

 private:
  std::string node_type_;
  Json units_;
};

}  // namespace kt
