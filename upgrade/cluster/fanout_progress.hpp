#pragma once
// The live one-line progress of a fan-out on a terminal: what it does, done/total and the
// nodes still pending ("Pulling client packages: 12/16, waiting for node[03,07-09]"), redrawn
// in place on standard error and erased when the fan-out ends. Nothing of it off a terminal
// or in JSON mode.
#include <functional>
#include <string>
#include <vector>

#include "front/cli.hpp"

namespace kt::upgrade {

// The line itself, cut to `width` characters (no limit for 0).
std::string progress_text(std::string_view what, std::size_t done, std::size_t total,
                          const std::vector<std::string>& pending, std::size_t width = 0);

class FanOutProgress {
 public:
  FanOutProgress(const Args& args, std::string what, std::size_t total);
  ~FanOutProgress();
  FanOutProgress(const FanOutProgress&) = delete;
  FanOutProgress& operator=(const FanOutProgress&) = delete;

  bool enabled() const { return enabled_; }
  // Draws the line for the nodes still pending.
  void show(const std::vector<std::string>& pending);
  // Before any other line goes to the terminal; `restore` after it.
  void erase();
  void restore();

 private:
  bool enabled_;
  std::string what_;
  std::size_t total_;
  std::vector<std::string> pending_;
  bool drawn_ = false;
};

// Runs `work` (a fan-out) while a task of the same scheduler redraws `progress` every tenth
// of a second from `pending` (the node names whose host is not done yet).
void with_progress(FanOutProgress& progress, const std::function<std::vector<std::string>()>& pending,
                   const std::function<void()>& work);

}  // namespace kt::upgrade
