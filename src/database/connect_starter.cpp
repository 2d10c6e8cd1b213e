#include "database/connect_starter.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "base/thread_annotations.h"

namespace naj {

namespace {

// The one thread that starts connection attempts, made at the first start
// and kept for the process's life.
class ConnectorThread {
 public:
  // False when no thread can be started.
  bool submit(StartConnection* start) EXCLUDES(mutex_) {
    MutexLock hold(mutex_);
    if (!running_) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      running_ = true;
    }
    queue_.push_back(start);
    wake_.notify_one();
    return true;
  }

 private:
  void work() EXCLUDES(mutex_) {
    ::pthread_setname_np(::pthread_self(), "db connector");
    for (;;) {
      StartConnection* start = nullptr;
      {
        MutexLock hold(mutex_);
        while (queue_.empty()) hold.wait(wake_);
        start = queue_.front();
        queue_.pop_front();
      }
      start->run();
    }
  }

  Mutex mutex_;
  std::condition_variable wake_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::deque<StartConnection*> queue_ GUARDED_BY(mutex_);
};

// Never destroyed: its thread outlives every static destructor.
ConnectorThread& connectorThread() {
  static ConnectorThread* thread = new ConnectorThread;
  return *thread;
}

}  // namespace

bool StartConnection::await_suspend(std::coroutine_handle<> self) {
  loop_ = EventLoop::current();
  self_ = self;
  loop_->beginOutsideWork();
  if (connectorThread().submit(this)) return true;
  loop_->endOutsideWork();
  start();
  return false;
}

void StartConnection::run() noexcept {
  start();
  loop_->finishOutsideWork(self_);
}

void StartConnection::start() noexcept {
  try {
    started_ = startConnection(settings_);
  } catch (...) {
    fault_ = std::current_exception();
  }
}

Connection StartConnection::await_resume() {
  if (fault_) std::rethrow_exception(fault_);
  return std::move(started_);
}

}  // namespace naj
