// Lenient number reading for values that come from files, servers and users.
#include <cctype>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

#include "kt/host/utilities.hpp"

namespace kt {

namespace {

// An empty or all-blank view gives an empty result; otherwise the slice runs from the first to the
// last non-blank character, e.g. "  12 " gives first 2, last 3, length 2, so "12".
std::string_view trim_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Empty text is rejected, so "", "+" and "-" all fail the callers' checks.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Only one sign character is removed, so "+-5" leaves "-5", which all_digits then rejects.
std::string_view strip_sign(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

// An optionally signed decimal whole number, white space around it allowed.
std::optional<long long> parse_whole(std::string_view text) {
  text = trim_space(text);
  // Passing this check also guarantees text is not empty, so front() below is valid.
  if (!all_digits(strip_sign(text))) return std::nullopt;
  // from_chars takes a leading '-' but not '+', hence the plus is dropped here.
  if (text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside the long long range, e.g. "9223372036854775808", gives result_out_of_range and
  // so nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only `a` is lowered, so `b` must already be lower case, as the literals passed to it are.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Decimal or exponent notation: digits with an optional point, then an optional exponent.
bool is_decimal_notation(std::string_view text) {
  // Digits on both sides of the point are counted together, so ".5" and "5." pass while "." alone
  // fails.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  // The exponent needs at least one digit after an optional sign: "1e-3" passes, "1e" and "1e+"
  // fail.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    return all_digits(strip_sign(text.substr(i)));
  }
  // Anything else left over rejects the text, e.g. "1.2x", "0x1" or "1,5".
  return i == text.size();
}

// strtod in the C locale, whatever locale the program runs in; overflow gives inf.
double parse_c_double(const std::string& text) {
  // Created once on first use and kept for the life of the program; strtod_l then reads '.' as the
  // point even when the current locale uses ','.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::optional<double> parse_float(std::string_view text) {
  text = trim_space(text);
  // The sign is looked at before the body is checked: "-inf" gives negative infinity, while "-nan"
  // still gives a plain quiet NaN.
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view body = strip_sign(text);
  if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (!is_decimal_notation(body)) return std::nullopt;
  // The full text with its sign is passed, so strtod applies the sign; the notation check means
  // strtod consumes every character.
  return parse_c_double(std::string(text));
}

}  // namespace

// The fallback is returned for null, arrays, objects, numbers out of range and strings that are
// not whole numbers.
std::optional<long long> maybe_int(const Json& value, std::optional<long long> fallback) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // Unsigned values above 2^63 - 1 do not fit in long long.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return fallback;
      return static_cast<long long>(number);
    }
    case Json::value_t::number_float: {
      // Truncation goes toward zero, so -2.7 gives -2; a NaN fails both comparisons below and
      // yields the fallback.
      const double truncated = std::trunc(value.get<double>());
      // The open upper bound: 2^63 itself does not fit.
      if (!(truncated >= -0x1p63 && truncated < 0x1p63)) return fallback;
      return static_cast<long long>(truncated);
    }
    case Json::value_t::string: {
      // Only whole numbers are read from strings, so "3.5" gives the fallback rather than 3.
      auto number = parse_whole(value.get_ref<const std::string&>());
      return number ? number : fallback;
    }
    default: return fallback;
  }
}

std::optional<double> maybe_float(const Json& value, std::optional<double> fallback) {
  switch (value.type()) {
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    // Large 64-bit integers may lose precision in the conversion to double.
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: {
      auto number = parse_float(value.get_ref<const std::string&>());
      return number ? number : fallback;
    }
    default: return fallback;
  }
}

}  // namespace kt
