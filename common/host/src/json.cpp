// JSON text in the two forms the suite writes, always pure ASCII.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "kt/host/utilities.hpp"
#include "kt/host/utf8.hpp"

namespace kt {

namespace {

// Shortest text that reads back as the same double, laid out the way Python's repr does:
// positional for decimal exponents from -4 to 16, scientific (e+16, e-05) outside.
std::string format_float(double value) {
  char buffer[64];
  // Scientific form with no precision gives the shortest round-trip digits, such as "1.2345e+03"
  // for 1234.5.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  // For 1234.5, digits "12345" and exponent 3 give point 4 and "1234.5"; for 0.001, "1e-03" gives
  // point -2 and "0.001".
  const int point = exponent + 1;  // digits * 10^(point - digits.size())

  std::string out = negative ? "-" : "";
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
      // Whole numbers get zeros and ".0": 100.0 has digits "1" and point 3, giving "100.0".
      out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
    } else {
      out += fmt::format("{}.{}", digits.substr(0, point), digits.substr(point));
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += fmt::format(".{}", digits.substr(1));
  // The exponent has at least two digits and always a sign, as in 1e+16 or 1e-05.
  out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  return out;
}

void append_escaped(std::string& out, char32_t cp) {
  if (cp > 0xFFFF) {
    cp -= 0x10000;
    out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (cp >> 10), 0xDC00 + (cp & 0x3FF));
  } else {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  }
}

// A JSON string literal; false when the text is not valid UTF-8.
bool append_string(std::string& out, const std::string& text) {
  // Checked up front so that next_code_point below only ever sees valid sequences.
  if (utf8::find_error(text)) return false;
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) {
      out += c;
      ++i;
    } else {
      append_escaped(out, utf8::next_code_point(text, i));
    }
  }
  out += '"';
  return true;
}

// readable indents four spaces per level with "," and ":"; otherwise everything stays on one line
// with ", " and ": ", and sort applies only to the readable form.
struct Layout {
  bool readable;
  bool sort;
};

void newline(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth) * 4, ' ');
}

bool append_value(std::string& out, const Json& value, const Layout& layout, int depth);

bool append_object(std::string& out, const Json& object, const Layout& layout, int depth) {
  if (object.empty()) {
    out += "{}";
    return true;
  }
  std::vector<const Json::object_t::value_type*> items;
  for (const auto& item : object.get_ref<const Json::object_t&>()) items.push_back(&item);
  if (layout.readable && layout.sort)
    std::stable_sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += '{';
  bool first = true;
  for (const auto* item : items) {
    if (!first) out += layout.readable ? "," : ", ";
    first = false;
    if (layout.readable) newline(out, depth + 1);
    if (!append_string(out, item->first)) return false;
    out += layout.readable ? ":" : ": ";
    if (!append_value(out, item->second, layout, depth + 1)) return false;
  }
  if (layout.readable) newline(out, depth);
  out += '}';
  return true;
}

bool append_array(std::string& out, const Json& array, const Layout& layout, int depth) {
  if (array.empty()) {
    out += "[]";
    return true;
  }
  out += '[';
  bool first = true;
  for (const auto& element : array) {
    if (!first) out += layout.readable ? "," : ", ";
    first = false;
    if (layout.readable) newline(out, depth + 1);
    if (!append_value(out, element, layout, depth + 1)) return false;
  }
  if (layout.readable) newline(out, depth);
  out += ']';
  return true;
}

bool append_value(std::string& out, const Json& value, const Layout& layout, int depth) {
  // The depth limit is checked on every value, and too deep a value fails the whole encoding.
  if (depth > kMaxJsonDepth) return false;
  switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      // NaN and the infinities have no JSON form.
      if (!std::isfinite(number)) return false;
      out += format_float(number);
      return true;
    }
    case Json::value_t::string: return append_string(out, value.get_ref<const std::string&>());
    case Json::value_t::object: return append_object(out, value, layout, depth);
    case Json::value_t::array: return append_array(out, value, layout, depth);
    case Json::value_t::binary:
    // Binary values and parse leftovers have no JSON text.
    case Json::value_t::discarded: return false;
  }
  return false;
}

}  // namespace

std::optional<std::string> encode(const Json& data, bool readable, bool sort) {
  std::string out;
  // Any failure returns nothing; the partly built text is dropped.
  if (!append_value(out, data, Layout{readable, sort}, 0)) return std::nullopt;
  return out;
}

bool nests_within(const Json& data, int depth) {
  // An explicit stack instead of recursion, so deep input cannot exhaust the call stack; the root
  // is level 0.
  std::vector<std::pair<const Json*, int>> pending{{&data, 0}};
  while (!pending.empty()) {
    const auto [value, level] = pending.back();
    pending.pop_back();
    // With depth 1, {"a":[1]} fails: the array is at level 1, but the 1 inside it is at level 2.
    if (level > depth) return false;
    if (value->is_object()) {
      for (const auto& item : value->get_ref<const Json::object_t&>()) pending.emplace_back(&item.second, level + 1);
    } else if (value->is_array()) {
      for (const auto& element : value->get_ref<const Json::array_t&>()) pending.emplace_back(&element, level + 1);
    }
  }
  return true;
}

std::optional<Json> decode(std::string_view data) {
  // Parsing without exceptions turns malformed text into a discarded value.
  Json value = Json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  // A text that is just null also gives nothing, the same as malformed input.
  if (value.is_discarded() || value.is_null()) return std::nullopt;
  return value;
}

}  // namespace kt
