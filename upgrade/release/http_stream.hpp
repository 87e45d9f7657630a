#pragma once
// HTTPS GET with the body handed over as it arrives, for the update service's downloads.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt::upgrade {

// Query parameters in sending order; a parameter without a value is not sent.
using QueryParams = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Largest body chunk handed to a handler.
inline constexpr std::size_t kBodyChunk = 8192;

// application/x-www-form-urlencoded text of the parameters that have a value.
std::string form_encode(const QueryParams& params);

// The URL with the parameters added after its own query string.
std::string with_query(std::string_view url, const QueryParams& params);

// The final answer's status and the headers a download needs.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> content_disposition;
  std::optional<std::string> content_length;
};

// Receives one answer. Each call returns an error text to abort the transfer, or nothing.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // Once, before the first body chunk (or after the transfer when the body is empty).
  virtual std::optional<std::string> on_head(const ResponseHead& head) = 0;
  // Each chunk exactly as received, at most kBodyChunk bytes.
  virtual std::optional<std::string> on_body(std::string_view chunk) = 0;
};

// GET over HTTPS only, following redirects, with the peer's certificate and name verified
// against `ca_bundle` (the system's trust store when none). No time limit; one attempt.
// Nothing on success, otherwise a one-line description of the failure (a handler's own
// text when a handler stopped the transfer). The terminal interrupt ends the transfer and
// raises CtrlCInterrupt.
std::optional<std::string> http_get(const std::string& url,
                                    const std::optional<std::filesystem::path>& ca_bundle,
                                    StreamHandler& handler);

}  // namespace kt::upgrade
