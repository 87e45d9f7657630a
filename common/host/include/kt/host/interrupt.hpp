#pragma once
// The terminal interrupt caught for a stretch of the main flow, for work that must not be
// cut off by it (a package manager's run) or that ends itself cleanly when it comes (a
// download).
#include <signal.h>

#include "kt/host/tasks.hpp"

namespace kt {

// While alive, SIGINT is queued instead of ending the process (see tasks::post_interrupt),
// and `interrupted` tells whether one came. The previous handler is restored at the end;
// an interrupt nobody asked about is dropped with the outermost scope.
class CaughtInterrupt {
 public:
  CaughtInterrupt();
  ~CaughtInterrupt();
  CaughtInterrupt(const CaughtInterrupt&) = delete;
  CaughtInterrupt& operator=(const CaughtInterrupt&) = delete;

  // Whether SIGINT arrived since construction; cheap enough to poll in a transfer's loop.
  bool interrupted();

 private:
  tasks::InterruptScope scope_;
  struct sigaction previous_ {};
  bool seen_ = false;
};

}  // namespace kt
