#pragma once
// The configuration client that server-signed SSH keys need: sections of the validated cluster
// configuration, and signing requests to kt-serverd.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "front/state.hpp"
#include "kt/host/json.hpp"
#include "kt/remote/remoted.hpp"
#include "server/server_api.hpp"

namespace kt::upgrade {

class KTClientLite {
 public:
  // Sends request data to an endpoint of kt-serverd and gives the decoded answer.
  using Request = std::function<Json(std::string_view endpoint, const Json& data)>;

  KTClientLite(Json config, Request request);

  // That section of the held configuration; an empty object when the collection or the
  // section is missing.
  Json get_segment(std::string_view collection, std::string_view section) const;

  // Asks kt-serverd to sign an SSH public key (type name such as ssh-ed25519, base64 blob).
  // The request always carries all five members, the ones not given as null; the answer
  // comes back as decoded, for the caller to judge.
  Json remoted_sign_ssh(std::string_view key_type, std::string_view public_key,
                        const CertificateRequest& request = {}) const;

  const Json& config() const { return config_; }

 private:
  Json config_;
  Request request_;
};

// The function a KTClientLite's requests go to, with the run state in front.
using PostCallback =
    std::function<Json(ServerLink state, std::string_view endpoint, const PostOptions& options)>;

// A KTClientLite over `config` whose requests call `callback` with (a copy of) the run state's
// options and API URL in front; the driver passes post_to_server, so a failure to reach the
// daemon ends the run.
KTClientLite make_config(ServerLink state, Json config, PostCallback callback);
// make_config with post_to_server.
KTClientLite make_config(ServerLink state, Json config);

}  // namespace kt::upgrade
