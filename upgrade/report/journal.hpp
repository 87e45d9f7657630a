#pragma once
// Entries for the systemd journal under the identifier kt-upgrade, with structured fields
// that a log search can select on.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/host/result.hpp"

namespace kt::upgrade {

inline constexpr const char* kJournalIdentifier = "kt-upgrade";

struct JournalField {
  std::string name;  // upper-case letters, digits and "_", as the journal wants
  std::string value;
};

struct JournalEntry {
  std::string message;
  int priority = 5;  // syslog levels: 3 error, 4 warning, 5 notice
  std::vector<JournalField> fields;
};

// Sends one entry with SYSLOG_IDENTIFIER=kt-upgrade; fails with the reason when no journal
// takes it (none running, socket unreachable).
Result<bool> send_journal_entry(const JournalEntry& entry);

using JournalSink = std::function<Result<bool>(const JournalEntry& entry)>;

}  // namespace kt::upgrade
