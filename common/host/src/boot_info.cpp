/*
 * Parses the kernel command line into key/value pairs and turns one line of EFI boot manager
 * output into a numbered entry described as JSON. Small local helpers trim, cut on a separator and
 * take the text inside parentheses. parse_efi_entry sorts the entry's device path into network,
 * firmware, os or unknown, and hands the first and third kinds to network_details and os_details.
 * pull_cmdline reads the file and treats a missing file as an empty command line.
 */
#include "kt/host/boot_info.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "kt/host/files.hpp"

namespace kt {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Empty pieces are kept: "a,,b" gives "a", "", "b", and an empty text gives one empty piece. In
// the last round end is npos, and substr clamps the length to the rest of the text.
std::vector<std::string_view> cut(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// The text after `open` up to the next ")" (or the end).
std::string_view inside(std::string_view text, std::size_t open) {
  std::string_view rest = text.substr(open);
  return rest.substr(0, rest.find(')'));
}

Json network_details(std::string_view label, std::string_view path) {
  // Called only when the path contains "MAC(", so the find succeeds. The MAC runs up to the first
  // comma inside the parentheses: "MAC(001122334455,1)" gives "001122334455".
  std::string_view mac = inside(path, path.find("MAC(") + 4);
  mac = mac.substr(0, mac.find(','));
  return Json{{"mac", mac},
              {"type", contains(path, "IPv4") ? "ipv4" : "ipv6"},
              {"protocol", contains(label, "HTTP") ? "http" : "pxe"}};
}

// HD(partition,GPT,guid,start,size)/File(path): the guid and the loader's path. Any other
// form is refused rather than read at the wrong places.
Json os_details(std::string_view path) {
  // cut always returns at least one piece, so front() is valid. The "HD(" test comes first, so
  // back() is never reached on an empty first node.
  std::vector<std::string_view> nodes = cut(path, '/');
  std::string_view disk = nodes.front();
  std::vector<std::string_view> fields;
  if (disk.substr(0, 3) == "HD(" && disk.back() == ')')
    fields = cut(disk.substr(3, disk.size() - 4), ',');
  if (fields.size() != 5 || nodes.size() < 2 || nodes[1].substr(0, 5) != "File(")
    throw std::invalid_argument(
        fmt::format("EFI device path is not of the form HD(...)/File(...): '{}'", path));
  // With "HD(1,GPT,abcd,0x800,0x1000)/File(\EFI\boot.efi)" the third field gives uuid "abcd" and
  // file "\EFI\boot.efi".
  return Json{{"uuid", fields[2]}, {"file", inside(nodes[1], 5)}, {"raw", path}};
}

}  // namespace

std::map<std::string, std::string> parse_cmdline(std::string_view text) {
  std::map<std::string, std::string> values;
  // Words without '=' are skipped, including the empty words left by repeated spaces. Only the
  // first '=' splits, so "a=b=c" gives a -> "b=c", and a repeated key keeps its last value.
  for (std::string_view word : cut(trim(text), ' ')) {
    std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    values[std::string(word.substr(0, equals))] = std::string(word.substr(equals + 1));
  }
  return values;
}

std::map<std::string, std::string> pull_cmdline(const std::filesystem::path& path) {
  std::string text;
  try {
    text = files::read_all(path);
  } catch (const std::system_error& e) {
    // Only a missing file counts as an empty command line; every other read error propagates.
    if (e.code() == std::errc::no_such_file_or_directory) return {};
    throw;
  }
  return parse_cmdline(text);
}

std::pair<std::optional<std::string>, std::optional<Json>> parse_efi_entry(std::string_view line) {
  line = trim(line);
  if (line.substr(0, 4) != "Boot") return {};
  if (line.size() < 5)
    throw std::invalid_argument(fmt::format("EFI boot entry without a number: '{}'", line));
  // Lines such as "BootCurrent: 0001" or "BootOrder: ..." have a non-digit fifth character and
  // yield an empty pair; a bare "Boot" is an error.
  if (line[4] < '0' || line[4] > '9') return {};

  // Four characters form the number. In "Boot0001* Linux\tHD(...)" the number is "0001", and the
  // text from index 10 gives label "Linux".
  std::string number(line.substr(4, 4));
  // After the number come the active marker and a space.
  std::string_view rest = line.size() > 10 ? line.substr(10) : std::string_view();
  std::size_t tab = rest.find('\t');
  if (tab == std::string_view::npos)
    throw std::invalid_argument(
        fmt::format("EFI boot entry without a TAB before its device path: '{}'", line));
  std::string_view label = rest.substr(0, tab);
  std::string_view path = rest.substr(tab + 1);

  Json entry{{"id", number}, {"label", label}};
  // Order matters: a path holding "MAC(" counts as network even if it also contains "File", and an
  // "Fv" prefix is taken as firmware before the File test.
  if (contains(path, "MAC(")) {
    entry["type"] = "network";
    entry["network"] = network_details(label, path);
  } else if (path.substr(0, 2) == "Fv") {
    entry["type"] = "firmware";
  } else if (contains(path, "File")) {
    Json details = os_details(path);
    entry["type"] = "os";
    entry["os"] = std::move(details);
  } else {
    entry["type"] = "unknown";
  }
  return {number, entry};
}

}  // namespace kt
