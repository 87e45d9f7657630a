#pragma once
// The client side of the server daemon's HTTP API: JSON bodies sealed in MUNGE envelopes,
// the suite's version header, short time-outs, and the answer convention of the daemon.
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kt/host/json.hpp"
#include "kt/host/result.hpp"

namespace kt {

// Seconds to establish the connection, and seconds the answer may stay silent.
struct HttpTimeout {
  double connect = 1.0;
  double read = 3.0;

  HttpTimeout() = default;
  HttpTimeout(double both) : connect(both), read(both) {}  // one number serves both
  HttpTimeout(double connect_seconds, double read_seconds)
      : connect(connect_seconds), read(read_seconds) {}
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // bytes
  // The owner of the socket that answered, when its owner was asked for and it lies on
  // this machine.
  std::optional<uid_t> local_owner;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A call that failed: the one-line description, and the full trace for debug output.
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& description, std::string trace, bool offline)
      : std::runtime_error(description), trace_(std::move(trace)), offline_(offline) {}

  const std::string& trace() const { return trace_; }
  // No connection could be established (refused, unreachable, connect time-out).
  bool offline() const { return offline_; }

 private:
  std::string trace_;
  bool offline_;
};

struct HttpPostOptions {
  int debug_level = 0;         // above 0: failure texts are the full trace
  bool secure = true;          // seal the body with `munge`
  Json data = Json::object();  // null: the request has no body
  HttpTimeout timeout{};
  // When set and the address is this machine's: the users one of whom must own the socket
  // that takes the connection (the kernel's socket table tells); anyone else's gets nothing
  // and the call fails with the reason. Any user may listen on a free unprivileged port.
  std::optional<std::vector<uid_t>> local_owners{};
};

// Why `local_owners` cannot be honoured by the libcurl this program runs with (one older than
// 7.80.0 takes no callback that can stop a call once connected), or nothing. Asked once at
// start-up by a program that relies on it; a call that asks for it fails all the same.
std::optional<std::string> local_owner_check_unsupported();

// POSTs `data` as one-line JSON, sealed unless `secure` is false, with the Kt-Version header
// (left out when no version is installed). (false, response) whatever its status, or
// (true, "Node is offline" / "Cannot MUNGE data to send to server: ..." / the failure).
Result<HttpResponse> http_post(std::string_view url, const HttpPostOptions& options = {});

struct HttpGetOptions {
  double client_timeout = 1.0;           // connect
  double client_read_timeout = 3.0;      // read
  std::optional<HttpTimeout> timeout{};  // overrides both
  bool version_header = true;            // false: a bare liveness probe
};

// GETs `url` with the Kt-Version header unless told otherwise. Throws HttpError when the call fails.
HttpResponse http_get(std::string_view url, const HttpGetOptions& options = {});

struct HttpApiOptions {
  bool post = true;
  Json data = nullptr;  // null: an empty object
  int debug_level = 0;
  bool simple = false;  // the whole answer object, flag from "error"
  std::string base = "api";
  bool raw = false;  // the whole answer object, flag from "success"
};

// One API call of the daemon at `server` (host:port), from "http://{server}/{base}/{path}"
// to the decoded answer. On failure the value is a text, or an object with "error" and
// "message" when the answer itself is malformed.
Result<Json, Json> http_api(std::string_view server, std::string_view path,
                            const HttpApiOptions& options = {});

}  // namespace kt
