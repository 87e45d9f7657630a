#pragma once
// One HTTP exchange over libcurl with a connect time-out and a read time-out that restarts
// whenever bytes move. Private to the library.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "kt/link/nodes.hpp"

namespace kt::http {

enum class Method { get, post };

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<std::string> headers;  // curl's forms: "Name: value", "Name;" (empty), "Name:" (drop)
  std::optional<std::string> body;   // POST only; nullopt sends an empty one
  HttpTimeout timeout{};
  // When set and the peer's address is this machine's: the users one of whom must own the
  // socket that accepted the connection; otherwise nothing is sent and the call fails.
  std::optional<std::vector<uid_t>> local_owners;
};

// The answer, whatever its status. Throws HttpError when no answer is had.
HttpResponse perform(const Request& request);

}  // namespace kt::http
