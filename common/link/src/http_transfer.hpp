#pragma once
// One HTTP exchange over libcurl with a connect time-out and a read time-out that restarts
// whenever bytes move. Private to the library.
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
};

// The answer, whatever its status. Throws HttpError when no answer is had.
HttpResponse perform(const Request& request);

}  // namespace kt::http
