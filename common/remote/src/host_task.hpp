#pragma once
// What the command fan-out and the file push share for each host: the login settings its
// client gets, and the body of its task.
#include <exception>
#include <string>
#include <vector>

#include "kt/host/tasks.hpp"

namespace kt {

// `client` with the login settings of a fan-out's call, which names them as the clients do.
template <class ClientOptions, class CallOptions>
ClientOptions with_login(ClientOptions client, const CallOptions& call) {
  client.timeout = call.timeout;
  client.username = call.username;
  client.password = call.password;
  client.allow_agent = call.allow_agent;
  client.kt_remoted_key = call.kt_remoted_key;
  return client;
}

// Runs `body`. An error that ends it (a failed allocation, no descriptor left, a throwing
// callback) is also put among the host's `errors`: a host whose task broke off must never
// look like one whose command succeeded. The error still ends the task as before; an
// interrupt is not a host's failure and is left to the caller.
template <class Body>
void run_host_task(std::vector<std::string>& errors, Body&& body) {
  try {
    body();
  } catch (const CtrlCInterrupt&) {
    throw;
  } catch (const std::exception& e) {
    errors.emplace_back(e.what());
    throw;
  } catch (...) {
    errors.emplace_back("unknown error");
    throw;
  }
}

}  // namespace kt
