/*
 * Wraps an eventfd counter: signal() adds one, which makes the descriptor readable, and clear()
 * reads the sum back to zero.
 */
#include "database/wake_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace naj {

std::shared_ptr<WakeSignal> WakeSignal::create(int& error) {
  // Non-blocking, so clear() returns at once when no signal is outstanding.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  return std::make_shared<WakeSignal>(fd);
}

std::shared_ptr<WakeSignal> WakeSignal::forThisThread(int& error) {
  thread_local std::shared_ptr<WakeSignal> mine;
  // A failed creation leaves this null, so the thread's next call tries again.
  if (mine == nullptr) mine = create(error);
  return mine;
}

WakeSignal::~WakeSignal() { ::close(fd_); }

void WakeSignal::signal() const {
  const std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeSignal::clear() const {
  std::uint64_t count;
  (void)!::read(fd_, &count, sizeof count);
}

}  // namespace naj
