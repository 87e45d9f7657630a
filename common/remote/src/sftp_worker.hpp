#pragma once
// Blocking work kept off the scheduler's thread: the calling flow waits cooperatively while a
// worker thread does the work, so other tasks go on meanwhile.
#include <functional>

#include "kt/host/fd.hpp"
#include "kt/remote/sftp.hpp"

namespace kt {

// A counting semaphore for cooperative flows: waiting for a slot lets other tasks run.
class TransferSlots {
 public:
  explicit TransferSlots(unsigned count);
  using Hold = tasks::Admission::Pass;

  // Waits until a slot is free and takes it; it is given back when the Hold ends.
  Hold acquire() { return admission_.enter(); }

 private:
  tasks::Admission admission_;
};

// Runs `work` on a thread of its own and waits for it without blocking other tasks; an error
// thrown by `work` is raised here. When the wait itself is interrupted, `cancel` is called (it
// must make `work` return soon) and the thread is joined before the interrupt goes on.
void run_on_worker(const std::function<void()>& work, const std::function<void()>& cancel);

}  // namespace kt
