/*
 * Finds where kt-serverd listens by reading the port from its YAML configuration, sends it
 * MUNGE-sealed POST requests, and wraps the endpoints the upgrade driver calls. post_to_server is
 * the one path for requests: it posts, unseals the answer while checking that it was sealed by
 * root or by the unit's user, decodes it, and ends the run through stop on any failure. Each
 * endpoint wrapper then takes the member it needs through reported and ends the run with
 * server_error when that member is absent or of the wrong kind. ServerLink only borrows the
 * caller's args and url, so nothing is kept between calls. check_server_version uses
 * restart_kt_serverd and wait_for_server to try once more after a restart.
 */
#include "server/server_api.hpp"

#include <fmt/format.h>

#include <pwd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "kt/service/dbus.hpp"
#include "kt/host/env.hpp"
#include "kt/link/munge.hpp"
#include "kt/link/nodes.hpp"
#include "kt/service/systemd.hpp"
#include "kt/host/utilities.hpp"
#include "server/server_config.hpp"

namespace kt::upgrade {

namespace fs = std::filesystem;

namespace {

// The port as written: a whole number or a non-empty text; anything else gives no address.
std::optional<std::string> port_text(const Json& port) {
  // An integer is dumped as digits, so port 13201 gives "13201"; floats, booleans and empty text
  // give no value.
  if (port.is_number_integer()) return port.dump();
  if (port.is_string() && !port.get<std::string>().empty()) return port.get<std::string>();
  return std::nullopt;
}

// The stage and the extra members of the stop event come from the caller's FailureRecord; being
// noreturn, nothing after a call to it runs.
[[noreturn]] void stop(ServerLink state, const FailureRecord& failure, std::string_view message) {
  jquit(state.args, message, failure.stage, failure.extra);
}

[[noreturn]] void server_error(ServerLink state, std::string_view message) {
  jquit(state.args, message, Stage::ServerError);
}

// A member of an answer that the driver relies on: present, not null, of the expected kind.
const Json* reported(const Json& answer, const char* name, Json::value_t kind) {
  const auto it = answer.find(name);
  // A member of the wrong kind counts as absent, e.g. "version": 5 where text is expected; a null
  // member has its own type and fails the same way.
  if (it == answer.end() || it->type() != kind) return nullptr;
  return &*it;
}

void say(ServerLink state, std::string_view message) {
  if (!state.args.json) emit_line(stdout, message);
}

// RestartUnit, then the unit's state once the restart is done; a refusal of the service
// manager reads as its error.
std::string restart_kt_serverd() {
  try {
    KTSystemdUnit unit("kt-serverd");
    // When restart gives no job there is nothing to wait for, and the state is read at once;
    // check_server_version compares it with "active".
    if (const auto job = unit.restart()) wait_for_job(*job);
    return unit.status();
  } catch (const std::exception& error) {
    // The exception text takes the place of a state, so check_server_version reports it after
    // "Problem with kt-serverd: ".
    return error.what();
  }
}

// Who may answer as kt-serverd on this machine: root, and the user its unit runs as.
std::vector<uid_t> kt_serverd_owners() {
  // Root (uid 0) is in the list on every path, even when the unit cannot be asked.
  std::vector<uid_t> owners{0};
  std::string user;
  try {
    user = KTSystemdUnit("kt-serverd").user();
  } catch (const std::exception&) {
    return owners;  // no unit to ask: root alone
  }
  if (user.empty()) return owners;
  uid_t uid = 0;
  // A numeric User such as "992" is taken as the uid itself. from_chars must use up the whole
  // text, so "992x" goes on to the getpwnam lookup; an unknown name adds nobody, which leaves root
  // alone.
  const auto [end, ec] = std::from_chars(user.data(), user.data() + user.size(), uid);
  if (ec == std::errc{} && end == user.data() + user.size()) {
    owners.push_back(uid);
  } else if (const passwd* entry = ::getpwnam(user.c_str())) {
    owners.push_back(entry->pw_uid);
  }
  return owners;
}

}  // namespace

fs::path serverd_conf_path() { return KT_ROOT() / "etc/kestrune/kt-serverd.conf"; }

std::optional<std::string> serverd_port(const fs::path& conf) {
  std::error_code ec;
  // The error_code overload turns a stat failure, such as a permission error, into "no port"
  // instead of an exception.
  if (!fs::exists(conf, ec)) return std::nullopt;
  std::optional<Json> document;
  try {
    document = read_yaml(conf);
  } catch (const std::exception&) {
    // Callers fall back to their defaults; the daemon itself reports a broken file.
    return std::nullopt;
  }
  // A document that is a list or a scalar, or an object without "port", gives no value.
  if (!document || !document->is_object() || !document->contains("port")) return std::nullopt;
  return port_text((*document)["port"]);
}

std::optional<std::string> local_server_url(const fs::path& conf) {
  auto port = serverd_port(conf);
  if (!port) return std::nullopt;
  return "localhost:" + *port;
}

std::optional<std::string> cluster_server_url(const fs::path& conf, const Json& config) {
  auto port = serverd_port(conf);
  if (!port) return std::nullopt;
  // The host comes from the cluster configuration and the port from the local file; when either is
  // missing there is no address.
  auto host = server_node_address(config);
  if (!host) return std::nullopt;
  return *host + ":" + *port;
}

std::optional<std::string> get_server_url() { return local_server_url(serverd_conf_path()); }

std::optional<std::string> get_server_url(const Json& config) {
  return cluster_server_url(serverd_conf_path(), config);
}

std::string api_url(const Args& args) {
  // get_server_url is passed as a callable to the other overload, which uses it for the base when
  // no --base-url is given.
  return api_url(args, [] { return get_server_url(); });
}

Json post_to_server(ServerLink state, std::string_view endpoint, const PostOptions& options) {
  const std::string url = fmt::format("{}/{}", state.url, endpoint);
  // no_contact calls stop, which never returns, so each use of it ends the run.
  const auto no_contact = [&](const std::string& reason) {
    std::string message = "Cannot communicate with kt-serverd, check status of daemon";
    // The underlying reason is added only under --debug; otherwise the message stays generic.
    if (state.args.debug) message += ":\n" + reason;
    stop(state, options.failure, message);
  };
  HttpPostOptions post;
  post.debug_level = state.args.debug ? 1 : 0;
  // Null data goes out as an empty object, as PostOptions promises.
  post.data = options.data.is_null() ? Json::object() : options.data;
  // The owners are looked up once per request and used twice: for http_post's local_owners and for
  // the sender check below.
  const auto owners = kt_serverd_owners();
  post.local_owners = owners;
  const auto sent = http_post(url, post);
  if (sent.failed) no_contact(sent.error);
  // On this machine a sealed answer must come from the daemon's own user as well.
  std::optional<std::string> foreign_sender;
  SenderCallback sender;
  // A sender check is installed only when the response reports a local owner; otherwise sender
  // stays empty when it is passed to unmunge.
  if (sent.value.local_owner) {
    sender = [&](uid_t uid, gid_t) {
      // A uid in the owner list is accepted with empty text.
      if (std::find(owners.begin(), owners.end(), uid) != owners.end()) return Result<std::string>::ok({});
      const passwd* entry = ::getpwuid(uid);
      // The mismatch is kept in foreign_sender so that it is reported as a failure to reach the
      // daemon, not as a decryption failure.
      foreign_sender = fmt::format("the answer is sealed by {} (uid {}), not by the user of kt-serverd",
                                   entry ? entry->pw_name : "an unknown user", uid);
      return Result<std::string>::fail(*foreign_sender);
    };
  }
  const auto payload = unmunge(sent.value.body, sender);
  // This check comes before payload.failed, so a foreign sender wins over the decryption message.
  if (foreign_sender) no_contact(*foreign_sender);
  if (payload.failed) {
    stop(state, options.failure, "Could not decrypt server response: " + payload.error);
  }
  auto answer = decode(payload.value);
  // Valid JSON that is no object, such as an array, is rejected too, and the raw payload is shown
  // in the message.
  if (!answer || !answer->is_object()) {
    stop(state, options.failure, "Got invalid response from kt-serverd: " + payload.value);
  }
  return std::move(*answer);
}

Json post_to_server(ServerLink state, std::string_view endpoint) {
  // The defaults give stage ServerError, no extra members and an empty object as data.
  const PostOptions defaults;
  return post_to_server(state, endpoint, defaults);
}

PingResult ping_server(ServerLink state) {
  try {
    HttpGetOptions get;
    // A one-second timeout keeps each attempt in wait_for_server short.
    get.timeout = HttpTimeout{1.0};
    get.version_header = false;
    const HttpResponse response = http_get(state.url + "/ping", get);
    // Only 2xx succeeds; a 503, for example, gives fail(503) with the status as a long.
    if (response.status >= 200 && response.status < 300) return PingResult::ok({});
    return PingResult::fail(response.status);
  } catch (const HttpError& error) {
    // Transport failures give the error's trace text in place of a status code.
    return PingResult::fail(error.trace());
  } catch (const std::exception& error) {
    return PingResult::fail(std::string(error.what()));
  }
}

void wait_for_server(ServerLink state) {
  // The pings repeat a second apart, with no limit on the attempts.
  jprint(state.args,
         "Waiting for server to become responsive... (please wait, this may take a moment)",
         Stage::WaitingForServer);
  while (ping_server(state).failed) std::this_thread::sleep_for(std::chrono::seconds(1));
}

Json get_node_info(ServerLink state) {
  say(state, "Collecting platform info of nodes reported by server...");
  const Json answer = post_to_server(state, "queue/get_node_info");
  // Node info must be an object; any other kind ends the run.
  const Json* info = reported(answer, "info", Json::value_t::object);
  if (!info) server_error(state, "kt-serverd is not reporting node platform info");
  return *info;
}

void check_server_version(ServerLink state, std::string_view selected_version, bool restarted) {
  // The loop runs at most twice. For example, with selected "2.24.05" and the daemon reporting
  // "2.24.04", it restarts, waits and sets restarted; if the second check still reads "2.24.04",
  // the run ends.
  for (;;) {
    say(state, "Checking if version reported by server is correct...");
    const Json answer = post_to_server(state, "helper/check_version");
    const Json* version = reported(answer, "version", Json::value_t::string);
    if (!version) server_error(state, "kt-serverd is not reporting its version");
    const auto& reported_version = version->get_ref<const std::string&>();
    if (reported_version == selected_version) return;
    if (restarted) {
      server_error(state, "kt-serverd is still reporting as version " + reported_version);
    }
    const std::string status = restart_kt_serverd();
    // Any state other than "active", including an error text from restart_kt_serverd, ends the run
    // before any wait.
    if (status != "active") server_error(state, "Problem with kt-serverd: " + status);
    wait_for_server(state);
    restarted = true;
  }
}

ImageCatalogue get_image_list(ServerLink state) {
  PostOptions options;
  // The request asks for branches as well.
  options.data = Json{{"branches", true}};
  const Json answer = post_to_server(state, "image/all", options);
  const Json* images = reported(answer, "images", Json::value_t::object);
  if (!images) server_error(state, "kt-serverd is not reporting image list");
  const Json* names = reported(answer, "names", Json::value_t::object);
  if (!names) server_error(state, "kt-serverd is not reporting image names");
  // Both images and names must be objects, or the run ends before a catalogue is built.
  return ImageCatalogue{*images, *names};
}

Json get_server_config(ServerLink state) {
  const Json answer = post_to_server(state, "config");
  // Only the "validated" member is returned; other members of the answer are dropped.
  const Json* validated = reported(answer, "validated", Json::value_t::object);
  if (!validated) server_error(state, "kt-serverd is not reporting its config");
  return *validated;
}

}  // namespace kt::upgrade
