// os-release lines, kernel command lines and EFI boot-manager lines.
#include <cstdlib>
#include <stdexcept>

#include "fuzz.hpp"
#include "kt/host/boot_info.hpp"
#include "kt/host/host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = kt::fuzz::text_of(data, size);
  std::vector<std::string> lines;
  for (const auto line : kt::fuzz::lines_of(text)) {
    lines.emplace_back(line);
    try {
      const auto [number, entry] = kt::parse_efi_entry(line);
      // A parsed EFI line gives its number and its entry together or neither, so having only one
      // of them aborts; any entry that is present must also carry a "type" key.
      if (number.has_value() != entry.has_value()) abort();
      if (entry && !entry->contains("type")) abort();
    } catch (const std::invalid_argument&) {
    }
  }
  // get_distro must name something for any set of lines, including the empty set that an empty
  // input gives.
  if (kt::get_distro(lines).empty()) abort();
  (void)kt::parse_cmdline(text);
  return 0;
}
