#pragma once
// The note a node keeps while kt-clientd is down because this tool stopped it. A run that ends
// before the daemon is back (a failed start, the run killed, packages left half-way) leaves it,
// so that a later run finds the node and starts the daemon, even with its packages at the
// release. A daemon that someone else stopped has no note and is left alone.
#include <filesystem>
#include <string_view>
#include <variant>

#include "kt/host/result.hpp"

namespace kt::upgrade {

// The line the package report adds (on standard error, before the package line) while the note
// is there; the server takes it word for word.
inline constexpr std::string_view kClientdStoppedLine =
    "kt-clientd was stopped by kt-upgrade and has not been started since";

// KT_ROOT/var/lib/kestrune/kt-upgrade/kt-clientd.stopped, in a folder only root can change.
std::filesystem::path clientd_record_path();

// Only a regular file, in a folder that root alone can change, counts.
bool clientd_record_exists(const std::filesystem::path& path = clientd_record_path());

// Written before the stop (names the version the run upgrades to); fails with why.
Result<std::monostate> write_clientd_record(std::string_view version,
                                            const std::filesystem::path& path = clientd_record_path());

// Once kt-clientd is active again.
void remove_clientd_record(const std::filesystem::path& path = clientd_record_path());

}  // namespace kt::upgrade
