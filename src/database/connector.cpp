#include "database/connector.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <deque>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "runtime/event_loop.h"

namespace naj {

namespace {

// Connects under way at once: one. Their steps share the connector's one
// thread, so more at once only overlap their network waits, and the hashing
// of each login then waits for that of the others, so they all end late.
// Measured with 7 logins at once against a 550,000-iteration verifier on one
// core (bench/run --part logins): one at a time, all were done after 2.3 s
// and 3 of the 7 requests had theirs within their 1 s; four at a time, done
// after 2.3 s as well, and at most 1 of the 7 in time.
constexpr size_t kLoginsAtOnce = 1;

}  // namespace

// The connector thread and its loop. Its lists hold each connect with the
// wait it is for, which is nullptr once the wait has left; a connect leaves
// the lists when it is handed to its wait (or to its abandoned handler).
class Connector {
 public:
  // Queues `wait`'s connect; an error when the thread cannot run.
  Error join(ConnectOnConnector* wait) EXCLUDES(mutex_);
  // Takes `wait` off its connect; false when it was served.
  bool leave(ConnectOnConnector* wait) EXCLUDES(mutex_);

 private:
  // A connect as the connector makes it, from values of its own.
  struct Job {
    ConnectionSettings settings;
    std::optional<SteadyTime> deadline;
    AbandonedConnect abandoned;
  };
  struct Queued {
    ConnectOnConnector* wait;
    std::unique_ptr<Job> job;
  };
  struct Running {
    const Job* job;
    ConnectOnConnector* wait;
  };

  void work(EventLoop& loop) EXCLUDES(mutex_);
  // Starts queued connects while fewer than kLoginsAtOnce run.
  void startQueued(EventLoop& loop) EXCLUDES(mutex_);
  // One connect on the connector's loop, from start to handing it over.
  static Spawned connect(EventLoop& loop, Connector& self, std::unique_ptr<Job> job);
  // Serves the wait of `job` with `outcome`; false when it has left.
  bool handOver(const Job* job, ConnectOutcome& outcome) EXCLUDES(mutex_);

  Mutex mutex_;
  // Made with the thread, at the first connect; never destroyed, like the
  // connector itself (the thread runs it for the process's life).
  std::unique_ptr<EventLoop> loop_ GUARDED_BY(mutex_);
  std::deque<Queued> queue_ GUARDED_BY(mutex_);
  std::vector<Running> running_ GUARDED_BY(mutex_);
};

namespace {

// Never destroyed: its thread outlives every static destructor.
Connector& connector() {
  static Connector* connector = new Connector;
  return *connector;
}

}  // namespace

Error Connector::join(ConnectOnConnector* wait) {
  auto job = std::make_unique<Job>(
      Job{wait->settings_, connectDeadline(wait->settings_, wait->deadline_), wait->abandoned_});
  MutexLock hold(mutex_);
  if (loop_ == nullptr) {
    std::unique_ptr<EventLoop> loop;
    if (Error error = EventLoop::create(&loop)) return error;
    try {
      std::thread([this, running = loop.get()] { work(*running); }).detach();
    } catch (const std::system_error& fault) {
      return Error(std::string("db connector: ") + fault.what());
    }
    loop_ = std::move(loop);
  }
  queue_.push_back({wait, std::move(job)});
  // A resume that does nothing: it only wakes the loop, which then looks at
  // the queue.
  loop_->resumeFromAnyThread(std::noop_coroutine());
  return Error();
}

bool Connector::leave(ConnectOnConnector* wait) {
  std::unique_ptr<Job> dropped;  // destroyed after the lock
  MutexLock hold(mutex_);
  for (Running& running : running_) {
    if (running.wait == wait) {
      running.wait = nullptr;
      return true;
    }
  }
  auto queued = std::find_if(queue_.begin(), queue_.end(),
                             [wait](const Queued& q) { return q.wait == wait; });
  if (queued == queue_.end()) return false;
  if (queued->job->abandoned) {
    queued->wait = nullptr;
  } else {
    dropped = std::move(queued->job);
    queue_.erase(queued);
  }
  return true;
}

void Connector::work(EventLoop& loop) {
  ::pthread_setname_np(::pthread_self(), "db connector");
  EventLoop::Entered entered(loop);
  constexpr std::chrono::milliseconds kLongestWait{60000};
  for (;;) {
    startQueued(loop);
    loop.runOnce(kLongestWait);
  }
}

void Connector::startQueued(EventLoop& loop) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      MutexLock hold(mutex_);
      if (queue_.empty() || running_.size() >= kLoginsAtOnce) return;
      Queued next = std::move(queue_.front());
      queue_.pop_front();
      running_.push_back({next.job.get(), next.wait});
      job = std::move(next.job);
    }
    // Runs here until its first wait: a connect that fails at once is over
    // when this returns, and the next one starts.
    connect(loop, *this, std::move(job));
  }
}

Spawned Connector::connect([[maybe_unused]] EventLoop& loop, Connector& self,
                           std::unique_ptr<Job> job) {
  ConnectOutcome outcome;
  try {
    outcome.error = co_await connectOnThisLoop(job->settings, job->deadline, &outcome.conn);
  } catch (const std::exception& fault) {
    // Nothing else can fail here than running out of memory.
    outcome.error = Error(fault.what());
  }
  if (self.handOver(job.get(), outcome)) co_return;
  if (job->abandoned) job->abandoned(std::move(outcome));
  // Otherwise the connection, if any, is closed with the outcome (PQfinish
  // on a connection in non-blocking mode does not wait).
}

bool Connector::handOver(const Job* job, ConnectOutcome& outcome) {
  MutexLock hold(mutex_);
  auto running = std::find_if(running_.begin(), running_.end(),
                              [job](const Running& r) { return r.job == job; });
  ConnectOnConnector* wait = running->wait;
  running_.erase(running);
  if (wait == nullptr) return false;
  wait->outcome_ = std::move(outcome);
  wait->served();
  return true;
}

bool ConnectOnConnector::join() {
  Error error;
  try {
    error = connector().join(this);
  } catch (const std::exception& fault) {
    // Copying the settings failed: out of memory.
    error = Error(fault.what());
  }
  if (!error) return true;
  outcome_.error = std::move(error);
  return false;
}

bool ConnectOnConnector::leave() { return connector().leave(this); }

void ConnectOnConnector::giveBack() {
  if (abandoned_) abandoned_(std::move(outcome_));
}

Task<Error> establishConnection(const ConnectionSettings& settings,
                                std::optional<SteadyTime> deadline, Connection* out) {
  ConnectOnConnector connect(settings, deadline, kNoWaitLimit);
  co_await connect;
  ConnectOutcome outcome = connect.takeOutcome();
  if (!outcome.error) *out = std::move(outcome.conn);
  co_return std::move(outcome.error);
}

}  // namespace naj
