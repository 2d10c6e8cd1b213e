#include "database/connect_starter.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"

namespace naj {

namespace {

// One start, made from settings of its own.
struct Started {
  Connection conn;
  std::exception_ptr fault;
};

Started makeStart(const ConnectionSettings& settings) noexcept {
  Started started;
  try {
    started.conn = startConnection(settings);
  } catch (...) {
    started.fault = std::current_exception();
  }
  return started;
}

}  // namespace

// The one thread that starts connection attempts, made at the first start
// and kept for the process's life. Its queue holds the waiting starts with a
// copy of their settings; the start being made stays withdrawable until it
// is done.
class ConnectorThread {
 public:
  // Queues `wait`; false when no thread can be started.
  bool join(StartConnection* wait) EXCLUDES(mutex_) {
    MutexLock hold(mutex_);
    if (!running_) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      running_ = true;
    }
    queue_.push_back({wait, wait->settings_});
    wake_.notify_one();
    return true;
  }

  // Takes `wait` off the queue, also while its start is being made; false
  // when it was served.
  bool leave(StartConnection* wait) EXCLUDES(mutex_) {
    MutexLock hold(mutex_);
    if (current_ == wait) {
      current_ = nullptr;  // the start is closed when it is done
      return true;
    }
    auto queued = std::find_if(queue_.begin(), queue_.end(),
                               [wait](const Job& job) { return job.wait == wait; });
    if (queued == queue_.end()) return false;
    queue_.erase(queued);
    return true;
  }

 private:
  struct Job {
    StartConnection* wait = nullptr;
    ConnectionSettings settings;
  };

  void work() EXCLUDES(mutex_) {
    ::pthread_setname_np(::pthread_self(), "db connector");
    for (;;) {
      Job job;
      {
        MutexLock hold(mutex_);
        while (queue_.empty()) hold.wait(wake_);
        job = std::move(queue_.front());
        queue_.pop_front();
        current_ = job.wait;
      }
      Started started = makeStart(job.settings);
      MutexLock hold(mutex_);
      if (current_ != nullptr) {
        current_->started_ = std::move(started.conn);
        current_->fault_ = started.fault;
        current_->served();
        current_ = nullptr;
      }
      // A start whose wait left meanwhile is closed here (PQfinish on a
      // connection in non-blocking start does not wait).
    }
  }

  Mutex mutex_;
  std::condition_variable wake_;
  bool running_ GUARDED_BY(mutex_) = false;
  std::deque<Job> queue_ GUARDED_BY(mutex_);
  StartConnection* current_ GUARDED_BY(mutex_) = nullptr;  // its start being made
};

namespace {

// Never destroyed: its thread outlives every static destructor.
ConnectorThread& connectorThread() {
  static ConnectorThread* thread = new ConnectorThread;
  return *thread;
}

}  // namespace

bool StartConnection::join() {
  if (connectorThread().join(this)) return true;
  Started started = makeStart(settings_);
  started_ = std::move(started.conn);
  fault_ = started.fault;
  return false;
}

bool StartConnection::leave() { return connectorThread().leave(this); }

Connection StartConnection::await_resume() {
  QueuedWait::await_resume();
  if (fault_) std::rethrow_exception(fault_);
  return std::move(started_);
}

}  // namespace naj
