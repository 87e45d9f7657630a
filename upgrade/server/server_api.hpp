#pragma once
// The driver's side of the local server daemon (kt-serverd): where it listens, how a request
// is sent and its answer judged, and the endpoints the driver calls.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "front/cli.hpp"
#include "front/events.hpp"
#include "kt/host/json.hpp"
#include "kt/host/result.hpp"
#include "front/state.hpp"

namespace kt::upgrade {

// What talking to kt-serverd reads of a run state: the options and the API base URL. Every
// run-state record converts to it; it borrows, so it lives no longer than the call it is
// passed to.
struct ServerLink {
  const Args& args;
  const std::string& url;

  ServerLink(const Args& options, const std::string& api_url) : args(options), url(api_url) {}
  template <class State>
  requires requires(const State& state) {
    state.args;
    state.url;
  }
  ServerLink(const State& state) : args(state.args), url(state.url) {}  // NOLINT: implicit
};

// How a failed request ends the run: the stop event's stage and the members put after it.
struct FailureRecord {
  Stage stage = Stage::ServerError;
  Json extra;  // an object, or null for none
};

struct PostOptions {
  FailureRecord failure;
  Json data = Json::object();  // the request data; null counts as an empty object
};

// KT_ROOT/etc/kestrune/kt-serverd.conf.
std::filesystem::path serverd_conf_path();

// The `port` written in the daemon's configuration file at `conf`, as written; no value when
// the file is missing, unreadable, not YAML, or has no usable port.
std::optional<std::string> serverd_port(const std::filesystem::path& conf);

// "localhost:{port}" from the daemon's configuration file at `conf`.
std::optional<std::string> local_server_url(const std::filesystem::path& conf);

// "{ip}:{port}": the address of the server node's default interface in the validated
// configuration and the port of the daemon's configuration file at `conf`.
std::optional<std::string> cluster_server_url(const std::filesystem::path& conf,
                                              const Json& config);

// The daemon's address, from kt-serverd.conf under KT_ROOT: "localhost:{port}" without a
// configuration document, "{ip}:{port}" of the server node with one. No value when any
// piece is missing.
std::optional<std::string> get_server_url();
std::optional<std::string> get_server_url(const Json& config);

// The daemon's API: "http://{base}/api", the base being --base-url when given, else the
// address in kt-serverd.conf, else localhost:13201.
std::string api_url(const Args& args);

// Posts the request data (MUNGE-sealed) to "{url}/{endpoint}" and gives the decoded answer
// object, whatever the HTTP status. Every failure ends the run with `failure`.
Json post_to_server(ServerLink state, std::string_view endpoint, const PostOptions& options);
Json post_to_server(ServerLink state, std::string_view endpoint);

// (false, none) when the daemon answers GET {url}/ping with a 2xx status; otherwise
// (true, the status code) or (true, the failure trace).
using PingResult = Result<std::monostate, std::variant<long, std::string>>;
PingResult ping_server(ServerLink state);

// Returns once a ping succeeds, a second apart; no limit on the attempts.
void wait_for_server(ServerLink state);

// Node name -> {"distro", "arch"}, as the daemon reports them.
Json get_node_info(ServerLink state);

// Returns once the daemon reports `selected_version`, restarting kt-serverd at most once
// (none when `restarted`); ends the run otherwise.
void check_server_version(ServerLink state, std::string_view selected_version,
                          bool restarted = false);

// The Provisioner image catalogue of `image/all`: image identifier -> image record, and
// image name -> identifier.
struct ImageCatalogue {
  Json images = Json::object();
  Json names = Json::object();
};

// Asks the daemon for the image catalogue; failures to get it end the run.
ImageCatalogue get_image_list(ServerLink state);

// The validated cluster configuration.
Json get_server_config(ServerLink state);

}  // namespace kt::upgrade
