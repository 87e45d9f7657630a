#include "kt/host/hostlist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <unordered_set>

namespace kt {

namespace {

// A typing slip such as node[1-10000000000] must not exhaust memory.
constexpr std::size_t kMaxNames = std::size_t{1} << 20;

[[noreturn]] void malformed(std::string_view why, std::string_view list) {
  throw std::invalid_argument(fmt::format("Invalid host list '{}': {}", list, why));
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<unsigned long long> to_number(std::string_view digits) {
  unsigned long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

unsigned long long parse_bound(std::string_view text, std::string_view list) {
  auto value = all_digits(text) ? to_number(text) : std::nullopt;
  if (!value) malformed(fmt::format("'{}' is not a number", text), list);
  return *value;
}

// A written number keeps its width when it starts with a zero ("07"), else it has none.
std::size_t padding_of(std::string_view digits) {
  return digits.size() > 1 && digits.front() == '0' ? digits.size() : 0;
}

std::string format_number(unsigned long long value, std::size_t width) {
  return fmt::format("{:0{}}", value, width);
}

// The names of one bracket group's content, such as "01-04,7".
std::vector<std::string> expand_group(std::string_view group, std::string_view list) {
  if (group.empty()) malformed("empty brackets", list);
  std::vector<std::string> values;
  std::size_t start = 0;
  while (start <= group.size()) {
    std::size_t comma = std::min(group.find(',', start), group.size());
    std::string_view item = group.substr(start, comma - start);
    std::size_t dash = item.find('-');
    std::string_view low_text = item.substr(0, dash);
    std::string_view high_text = dash == std::string_view::npos ? item : item.substr(dash + 1);
    unsigned long long low = parse_bound(low_text, list);
    unsigned long long high = parse_bound(high_text, list);
    if (low > high) malformed(fmt::format("reversed range '{}'", item), list);
    if (high - low >= kMaxNames - values.size()) malformed("too many names", list);
    std::size_t width = padding_of(low_text);
    for (unsigned long long v = low; v <= high; ++v) values.push_back(format_number(v, width));
    start = comma + 1;
  }
  return values;
}

// Every name of one entry: the product of its bracket groups, the first group outermost.
std::vector<std::string> expand_entry(std::string_view entry, std::string_view list) {
  std::vector<std::string> names{""};
  std::size_t pos = 0;
  while (pos < entry.size()) {
    std::size_t open = entry.find('[', pos);
    std::string_view literal = entry.substr(pos, open - pos);
    for (auto& name : names) name += literal;
    if (open == std::string_view::npos) break;
    std::size_t close = entry.find(']', open);
    std::vector<std::string> values = expand_group(entry.substr(open + 1, close - open - 1), list);
    if (names.size() * values.size() > kMaxNames) malformed("too many names", list);
    std::vector<std::string> product;
    product.reserve(names.size() * values.size());
    for (const auto& name : names)
      for (const auto& value : values) product.push_back(name + value);
    names = std::move(product);
    pos = close + 1;
  }
  return names;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The entries of a list: cut at commas outside brackets, after checking the brackets pair up.
std::vector<std::string_view> split_entries(std::string_view list) {
  std::vector<std::string_view> entries;
  bool inside = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    char c = i < list.size() ? list[i] : ',';
    if (c == '[') {
      if (inside) malformed("nested '['", list);
      inside = true;
    } else if (c == ']') {
      if (!inside) malformed("']' without '['", list);
      inside = false;
    } else if (c == ',' && !inside) {
      std::string_view entry = trim(list.substr(start, i - start));
      if (!entry.empty()) entries.push_back(entry);
      start = i + 1;
    }
  }
  if (inside) malformed("unclosed '['", list);
  return entries;
}

// A name cut before its trailing number; `digits` is empty when it has none (or one too long
// to count with).
struct NameParts {
  std::string prefix;
  std::string digits;
};

NameParts split_name(const std::string& name) {
  std::size_t cut = name.size();
  while (cut > 0 && name[cut - 1] >= '0' && name[cut - 1] <= '9') --cut;
  NameParts parts{name.substr(0, cut), name.substr(cut)};
  if (!parts.digits.empty() && !to_number(parts.digits)) return {name, ""};
  return parts;
}

// "[01-04,07]" for several numbers, "07" for one.
std::string render_group(const std::set<unsigned long long>& values, std::size_t width) {
  if (values.size() == 1) return format_number(*values.begin(), width);
  std::string out = "[";
  for (auto it = values.begin(); it != values.end();) {
    auto last = it;
    while (std::next(last) != values.end() && *std::next(last) == *last + 1) ++last;
    if (out.size() > 1) out += ',';
    out += format_number(*it, width);
    if (last != it) out += '-' + format_number(*last, width);
    it = std::next(last);
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> expand_hostlist(std::string_view list) {
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (std::string_view entry : split_entries(list)) {
    for (auto& name : expand_entry(entry, list)) {
      if (seen.insert(name).second) names.push_back(std::move(name));
      if (names.size() > kMaxNames) malformed("too many names", list);
    }
  }
  return names;
}

std::string compress_hostlist(const std::vector<std::string>& names) {
  // prefix -> written numbers; plain names apart.
  std::map<std::string, std::vector<std::string>> numbered;
  std::set<std::string> plain;
  for (const auto& name : names) {
    NameParts parts = split_name(name);
    if (parts.digits.empty())
      plain.insert(name);
    else
      numbered[parts.prefix].push_back(parts.digits);
  }

  // Sorted by prefix, a plain name before numbered ones, then by width and first number.
  using Key = std::tuple<std::string, int, std::size_t, unsigned long long>;
  std::vector<std::pair<Key, std::string>> entries;
  for (const auto& name : plain) entries.push_back({{name, 0, 0, 0}, name});
  for (const auto& [prefix, all_digits_of_prefix] : numbered) {
    std::set<std::size_t> padded;
    for (const auto& digits : all_digits_of_prefix)
      if (std::size_t width = padding_of(digits)) padded.insert(width);
    // A number without a leading zero joins a padded group of its own length ("10" with
    // "08" and "09"), as printing it at that width gives it back unchanged.
    std::map<std::size_t, std::set<unsigned long long>> groups;
    for (const auto& digits : all_digits_of_prefix) {
      std::size_t width = padding_of(digits);
      if (width == 0 && padded.count(digits.size()) != 0) width = digits.size();
      groups[width].insert(*to_number(digits));
    }
    for (const auto& [width, values] : groups)
      entries.push_back(
          {{prefix, 1, width, *values.begin()}, prefix + render_group(values, width)});
  }
  std::sort(entries.begin(), entries.end());

  std::string out;
  for (const auto& entry : entries) {
    if (!out.empty()) out += ',';
    out += entry.second;
  }
  return out;
}

}  // namespace kt
