#pragma once
// What the kernel and the firmware tell about how this machine booted.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kt/host/json.hpp"

namespace kt {

// The key=value words of a kernel command line: the key is the text before the first "=",
// the value the rest; a later word replaces an earlier value of the same key. Words without
// "=" (flags) are left out. The line is cut at single spaces; quotes mean nothing.
std::map<std::string, std::string> parse_cmdline(std::string_view text);

// parse_cmdline of the file (default /proc/cmdline); empty when the file does not exist.
// Throws std::system_error when it exists but cannot be read.
std::map<std::string, std::string> pull_cmdline(
    const std::filesystem::path& path = "/proc/cmdline");

// One line of the verbose EFI boot-manager listing ("Boot0003* label<TAB>device path"):
// (boot number, entry) with the entry's "id", "label", "type" ("network", "firmware", "os",
// "unknown") and, for the network and os types, their details. Lines that are not boot
// entries (BootCurrent, BootOrder, Timeout ...) give (nullopt, nullopt). Throws
// std::invalid_argument for a boot entry without a TAB after its label, a bare "Boot", and a
// File device path that is not of the form HD(partition,GPT,guid,start,size)/File(path).
std::pair<std::optional<std::string>, std::optional<Json>> parse_efi_entry(std::string_view line);

}  // namespace kt
