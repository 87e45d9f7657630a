/*
 * Client side of the node HTTP API, built on http::perform. http_post and http_get build Requests
 * with the version header, and http_post can seal the JSON body with munge; http_post turns
 * transport errors into Result failures, while http_get lets HttpError propagate. http_api
 * combines them: it fetches server/base/path, opens a MUNGE envelope if the answer is one, decodes
 * the JSON, and judges it by its error, success or message members as the options ask.
 */
#include "kt/link/nodes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "http_transfer.hpp"
#include "kt/link/munge.hpp"
#include "kt/host/utilities.hpp"
#include "kt/host/version.hpp"

namespace kt {

namespace {

using ApiResult = Result<Json, Json>;

bool same_name(std::string_view a, std::string_view b) {
  // ASCII case-insensitive comparison; std::equal over both ranges makes names of different
  // lengths never match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The version of this moment, read at every call; no version installed, no header.
std::vector<std::string> version_headers() {
  const auto version = get_version();
  if (!version) return {};
  // Without a version no header is sent, and an empty version sends the header with no value.
  if (version->empty()) return {"Kt-Version;"};  // curl's form for a header with no value
  return {"Kt-Version: " + *version};
}

// curl would otherwise announce a form upload and wait for "100 Continue" on big bodies.
std::vector<std::string> post_headers() {
  auto headers = version_headers();
  headers.emplace_back("Content-Type:");
  headers.emplace_back("Expect:");
  return headers;
}

std::string failure_text(const HttpError& e, int debug_level) {
  // A debug level above zero shows the full trace with curl's lines; otherwise only the short
  // description is shown.
  return debug_level > 0 ? e.trace() : std::string(e.what());
}

// Python-like truth of a JSON value, as the daemon's flags are meant.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_float()) return v.get<double>() != 0.0;
  // Unsigned is tested before the generic number test, so values beyond long long's range are
  // never converted; after the float and unsigned tests, is_number leaves only signed integers.
  if (v.is_number_unsigned()) return v.get<unsigned long long>() != 0;
  if (v.is_number()) return v.get<long long>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();  // arrays and objects; nlohmann counts other scalars as one element
}

// The client's own failure, in the shape of a server failure.
Json invalid_format(std::string_view detail) {
  return Json{{"error", true}, {"message", fmt::format("Invalid format: {}", detail)}};
}

std::string key_list(const Json& object) {
  std::string keys;
  for (const auto& [key, value] : object.items()) {
    // For example, an object with keys a and b gives "['a', 'b']", and an empty object gives "[]".
    keys += fmt::format("{}'{}'", keys.empty() ? "" : ", ", key);
  }
  return "[" + keys + "]";
}

ApiResult flagged(bool error, Json value) {
  return error ? ApiResult::fail(std::move(value)) : ApiResult::ok(std::move(value));
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A key that is present but null counts as missing.
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

ApiResult judge_answer(const std::optional<Json>& answer, const HttpApiOptions& options) {
  if (!answer || !answer->is_object()) {
    return ApiResult::fail(invalid_format("No response was given"));
  }
  const Json& object = *answer;
  // In raw mode the whole object comes back, as a failure unless "success" is truthy.
  if (options.raw) {
    const Json* success = member(object, "success");
    return flagged(!(success && truthy(*success)), object);
  }
  const Json* error = member(object, "error");
  // Without "error", the failure lists the keys the answer did have.
  if (!error) return ApiResult::fail(invalid_format(key_list(object)));
  if (options.simple) return flagged(truthy(*error), object);
  const Json* message = member(object, "message");
  if (!message) return ApiResult::fail(invalid_format("No message was given"));
  // In the default mode only the message comes back, as a failure when "error" is truthy.
  return flagged(truthy(*error), *message);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> http_post(std::string_view url, const HttpPostOptions& options) {
  using PostResult = Result<HttpResponse>;
  try {
    // The fields follow Request's order: method, url, headers, body, timeout, local_owners. body
    // stays nullopt, so an empty body is posted, when data is null or encode yields nothing.
    http::Request request{http::Method::post, std::string(url), post_headers(), std::nullopt,
                          options.timeout, options.local_owners};
    if (!options.data.is_null()) {
      if (auto text = encode(options.data)) {
        if (options.secure) {
          // With secure set, the JSON text is sent as a MUNGE envelope instead of plain text.
          auto sealed = munge(*text);
          if (sealed.failed) {
            return PostResult::fail("Cannot MUNGE data to send to server: " + sealed.error);
          }
          request.body = std::move(sealed.value);
        } else {
          request.body = std::move(*text);
        }
      }
    }
    return PostResult::ok(http::perform(request));
  } catch (const HttpError& e) {
    // The offline flag, set for a failed lookup or connect, maps to one fixed message whatever the
    // debug level.
    if (e.offline()) return PostResult::fail("Node is offline");
    return PostResult::fail(failure_text(e, options.debug_level));
  } catch (const std::exception& e) {
    return PostResult::fail(e.what());
  }
}

HttpResponse http_get(std::string_view url, const HttpGetOptions& options) {
  // An explicit timeout wins over the two separate client fields; errors here reach the caller as
  // HttpError.
  const HttpTimeout timeout =
      options.timeout.value_or(HttpTimeout{options.client_timeout, options.client_read_timeout});
  return http::perform(
      http::Request{http::Method::get, std::string(url),
                    options.version_header ? version_headers() : std::vector<std::string>{}, std::nullopt,
                    timeout, std::nullopt});
}

Result<Json, Json> http_api(std::string_view server, std::string_view path,
                            const HttpApiOptions& options) {
  const std::string url = fmt::format("http://{}/{}/{}", server, options.base, path);
  try {
    HttpResponse response;
    if (options.post) {
      // Null data posts an empty JSON object rather than an empty body.
      const Json data = options.data.is_null() ? Json::object() : options.data;
      // Only debug_level and data are passed, so every other post option keeps its default.
      auto posted = http_post(url, {.debug_level = options.debug_level, .data = data});
      if (posted.failed) return ApiResult::fail(posted.error);
      response = std::move(posted.value);
    } else {
      response = http_get(url);
    }
    // A body without the MUNGE mark passes through unchanged, so both plain and sealed answers
    // decode.
    auto opened = unmunge(response.body);
    if (opened.failed) return ApiResult::fail(opened.error);
    return judge_answer(decode(opened.value), options);
  } catch (const HttpError& e) {
    return ApiResult::fail(failure_text(e, options.debug_level));
  } catch (const std::exception& e) {
    return ApiResult::fail(e.what());
  }
}

}  // namespace kt
