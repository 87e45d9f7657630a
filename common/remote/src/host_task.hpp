#pragma once
// The body of one host's task in a fan-out.
#include <exception>
#include <string>
#include <vector>

#include "kt/host/tasks.hpp"

namespace kt {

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
