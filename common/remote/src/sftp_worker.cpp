/*
 * Runs blocking work on its own thread while the calling task waits cooperatively on an eventfd
 * that the thread posts when done, carrying any exception back; transfer slots hand out passes
 * from an Admission.
 */
#include "sftp_worker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace kt {

namespace {

UniqueFd make_eventfd(unsigned initial, int flags) {
  // Non-blocking, so take returns false instead of stalling the scheduler's thread.
  UniqueFd fd(::eventfd(initial, EFD_CLOEXEC | EFD_NONBLOCK | flags));
  if (!fd) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  return fd;
}

void post(int fd) noexcept {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Takes one unit from a semaphore eventfd; false when it holds none.
bool take(int fd) {
  std::uint64_t value = 0;
  for (;;) {
    if (::read(fd, &value, sizeof value) == sizeof value) return true;
    if (errno == EAGAIN) return false;
    if (errno != EINTR)
      throw std::runtime_error(std::string("eventfd read: ") + std::strerror(errno));
  }
}

}  // namespace

TransferSlots::TransferSlots(unsigned count) : admission_(count) {}

void run_on_worker(const std::function<void()>& work, const std::function<void()>& cancel) {
  UniqueFd done = make_eventfd(0, 0);
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    // Posted only after error is set, and also when work throws, so the waiting side then finds
    // the outcome ready.
    post(done.get());
  });
  try {
    while (!take(done.get())) tasks::wait_readable(done.get());
  } catch (...) {
    // The worker holds done and error by reference, so it is joined before they go out of scope;
    // calling cancel first keeps that join short.
    cancel();
    worker.join();
    throw;
  }
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace kt
