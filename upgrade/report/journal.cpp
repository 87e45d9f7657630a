/*
 * Turns a JournalEntry into one journal record: MESSAGE, PRIORITY and SYSLOG_IDENTIFIER first,
 * then each caller field as NAME=value, sent through sd_journal_sendv as one iovec per field. The
 * socket is checked first, since the send alone would not report a missing journal.
 */
#include "report/journal.hpp"

#include <fmt/format.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kt::upgrade {

namespace {

// Where journald takes entries; sd_journal_sendv reports success when it is missing.
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

}  // namespace

Result<bool> send_journal_entry(const JournalEntry& entry) {
  if (::access(kJournalSocket, F_OK) != 0)
    return Result<bool>::fail(fmt::format("{}: {}", kJournalSocket, std::strerror(errno)));
  std::vector<std::string> lines{
      "MESSAGE=" + entry.message,
      "PRIORITY=" + std::to_string(entry.priority),
      std::string("SYSLOG_IDENTIFIER=") + kJournalIdentifier,
  };
  for (const auto& field : entry.fields) lines.push_back(field.name + "=" + field.value);
  std::vector<iovec> parts;
  parts.reserve(lines.size());
  // Each iovec points into `lines`, which must stay alive and unchanged until the send returns.
  for (auto& line : lines) parts.push_back(iovec{line.data(), line.size()});
  const int status = sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  if (status < 0) return Result<bool>::fail(std::strerror(-status));
  return Result<bool>::ok(true);
}

}  // namespace kt::upgrade
