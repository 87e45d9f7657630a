/*
 * Implements the lightweight configuration client. It holds a configuration document and a request
 * function, answers section lookups from the document, and sends SSH signing requests through that
 * function. make_config builds the request function from the run state and a post callback, and
 * without a callback it uses post_to_server.
 */
#include "server/client_lite.hpp"

#include <utility>

#include "server/server_config.hpp"

namespace kt::upgrade {

namespace {

// An absent optional becomes JSON null, so the member is still present in the request.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

}  // namespace

KTClientLite::KTClientLite(Json config, Request request)
    : config_(std::move(config)), request_(std::move(request)) {}

// Returns a copy of the section, so callers cannot change the held configuration.
Json KTClientLite::get_segment(std::string_view collection, std::string_view section) const {
  const Json* found = find_section(config_, collection, section);
  return found ? *found : Json::object();
}

Json KTClientLite::remoted_sign_ssh(std::string_view key_type, std::string_view public_key,
                                    const CertificateRequest& request) const {
  const Json data{{"key_type", key_type},
                  {"public_key", public_key},
                  {"command", text_or_null(request.command)},
                  {"username", text_or_null(request.username)},
                  {"comment", text_or_null(request.comment)}};
  // The decoded answer is returned unchecked.
  return request_("remoted/sign_ssh", data);
}

KTClientLite make_config(ServerLink state, Json config, PostCallback callback) {
  // The adapter outlives the call that makes it: it keeps its own copy of what it sends with.
  StartState owned{state.args, state.url};
  // Each request builds fresh PostOptions with only the data set, so every other option keeps its
  // default.
  auto request = [owned = std::move(owned), callback = std::move(callback)](
                     std::string_view endpoint, const Json& data) {
    PostOptions options;
    options.data = data;
    return callback(owned, endpoint, options);
  };
  return KTClientLite(std::move(config), std::move(request));
}

KTClientLite make_config(ServerLink state, Json config) {
  return make_config(state, std::move(config),
                     [](ServerLink link, std::string_view endpoint, const PostOptions& options) {
                       return post_to_server(link, endpoint, options);
                     });
}

}  // namespace kt::upgrade
