#pragma once
// Standard base64 (RFC 4648, with "=" padding), as SSH key lines and fingerprints use it.
#include <optional>
#include <string>
#include <string_view>

namespace kt {

std::string base64_encode(std::string_view bytes);

// None unless `text` is base64: alphabet characters only, length a multiple of
// four, padding only at the end.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kt
