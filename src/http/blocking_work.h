#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "http/cancel_signal.h"
#include "http/event_loop.h"

namespace naj {

// Runs `job` on one of the process's threads for blocking work, apart from
// the event loops, and then `then` on the same thread. The pool grows
// without limit, so a job never waits for a busy thread; a thread that has
// had no job for ten seconds ends, except the two kept waiting. While the
// job runs (and no longer once `then` runs, which may end the request),
// `cancel` (when given) is attached to the thread's own wake-up descriptor,
// so that the job's poll loops see the client go (CancelSignal::pollEntry).
// Fails only when no thread can be started (nothing has run then).
// Thread-safe.
Error runOnBlockingThread(std::function<void()> job, CancelSignal* cancel,
                          std::function<void()> then);

// Awaitable: runs `job` (a callable giving T) on a blocking thread and
// resumes the awaiting coroutine on its loop with the result, or with what
// the job threw rethrown. The calling coroutine runs on an event loop
// (EventLoop::current()), which does not stop before the job is back.
// When no thread can be started, the job runs on the loop's thread instead:
// slower for the others, but the request is still answered.
template <typename T>
class BlockingCall {
 public:
  BlockingCall(std::function<T()> job, CancelSignal* cancel)
      : job_(std::move(job)), cancel_(cancel) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> self) {
    EventLoop* loop = EventLoop::current();
    if (cancel_ != nullptr) cancel_->watch();
    loop->beginOutsideWork();
    Error failed = runOnBlockingThread([this] { runJob(); }, cancel_,
                                       [loop, self] { loop->finishOutsideWork(self); });
    if (!failed) return true;
    loop->endOutsideWork();
    runJob();
    return false;
  }
  T await_resume() {
    if (fault_) std::rethrow_exception(fault_);
    return std::move(*result_);
  }

 private:
  void runJob() {
    try {
      result_.emplace(job_());
    } catch (...) {
      fault_ = std::current_exception();
    }
  }

  std::function<T()> job_;
  CancelSignal* cancel_;
  std::optional<T> result_;
  std::exception_ptr fault_;
};

}  // namespace naj
