/*
 * Checks and decodes UTF-8 strictly. find_error walks the text one sequence at a time, taking the
 * length from the lead byte and a per-lead range for the second byte. It reports the first fault
 * with the offset and value of that sequence's lead byte, and describe turns the report into a
 * message. next_code_point decodes one sequence and expects text that find_error has already
 * accepted.
 */
#include "kt/host/utf8.hpp"

#include <fmt/format.h>

namespace kt::utf8 {

namespace {

// Length of the sequence a lead byte starts, 0 for a byte that cannot start one.
int sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Allowed range of the second byte; it rules out overlong forms, surrogates and
// code points above U+10FFFF.
std::pair<unsigned char, unsigned char> second_byte_range(unsigned char lead) {
  switch (lead) {
    // For example, E0 80 80 would be an overlong U+0000 and ED A0 80 would be the surrogate
    // U+D800, so both fail here.
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

}  // namespace

std::optional<DecodeError> find_error(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int length = sequence_length(lead);
    if (length == 0) return DecodeError{i, lead, "invalid start byte"};
    for (int k = 1; k < length; ++k) {
      // A truncated tail, such as a lone E2 at the end, reports the position of its lead byte.
      if (i + k >= text.size()) return DecodeError{i, lead, "unexpected end of data"};
      const auto byte = static_cast<unsigned char>(text[i + k]);
      auto [low, high] = k == 1 ? second_byte_range(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
      if (byte < low || byte > high) return DecodeError{i, lead, "invalid continuation byte"};
    }
    i += length;
  }
  return std::nullopt;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const int length = sequence_length(lead);
  static constexpr unsigned char lead_mask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = lead & lead_mask[length];
  // For example, E2 82 AC builds 0x2, then 0x82, then 0x20AC.
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
  pos += length;
  return cp;
}

std::string describe(const DecodeError& error) {
  return fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}", error.byte,
                     error.position, error.reason);
}

}  // namespace kt::utf8
