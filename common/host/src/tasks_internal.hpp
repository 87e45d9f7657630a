#pragma once
// Between the scheduler and the interrupt state.

namespace kt::tasks {

// The read end the scheduler polls so that a queued interrupt wakes it; -1 before the first
// InterruptScope.
int interrupt_wake_fd();

// Whether an interrupt was queued since the last call; empties the wake-up pipe.
bool take_queued_interrupt();

}  // namespace kt::tasks
