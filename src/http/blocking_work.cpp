#include "http/blocking_work.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <system_error>
#include <thread>

#include "base/thread_annotations.h"

namespace naj {

namespace {

constexpr std::chrono::seconds kIdleLimit{10};
constexpr int kThreadsKept = 2;

struct Job {
  std::function<void()> run;
  CancelSignal* cancel;
  std::function<void()> then;
};

// The threads for blocking work and the jobs waiting for one. Lives as long
// as the process: its threads never end while they may still get work.
class BlockingThreads {
 public:
  Error submit(Job job) {
    MutexLock hold(lock_);
    jobs_.push_back(std::move(job));
    if (idle_ > static_cast<int>(jobs_.size()) - 1) {
      hold.unlock();
      available_.notify_one();
      return Error();
    }
    // Every thread is busy: one more, so that this job does not wait.
    ++threads_;
    try {
      std::thread([this] { work(); }).detach();
    } catch (const std::system_error& failure) {
      --threads_;
      jobs_.pop_back();
      return Error(std::string("start blocking thread: ") + failure.what());
    }
    return Error();
  }

 private:
  void work() {
    ::pthread_setname_np(::pthread_self(), "blocking work");
    // The thread's own descriptor for the cancellation of the job it runs.
    int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    MutexLock hold(lock_);
    while (true) {
      ++idle_;
      // A wait for a job of at most kIdleLimit (condition_variable::wait_for
      // with the predicate, written out).
      const auto idleUntil = std::chrono::steady_clock::now() + kIdleLimit;
      bool gotJob = true;
      while (jobs_.empty()) {
        if (hold.waitUntil(available_, idleUntil) == std::cv_status::timeout) {
          gotJob = !jobs_.empty();
          break;
        }
      }
      --idle_;
      if (!gotJob) {
        if (threads_ > kThreadsKept) break;
        continue;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      hold.unlock();
      if (job.cancel != nullptr && wakeFd >= 0) job.cancel->attach(wakeFd);
      job.run();
      if (job.cancel != nullptr && wakeFd >= 0) {
        job.cancel->detach();
        std::uint64_t drained;
        [[maybe_unused]] ssize_t got = ::read(wakeFd, &drained, sizeof drained);
      }
      job.then();
      hold.lock();
    }
    --threads_;
    hold.unlock();
    if (wakeFd >= 0) ::close(wakeFd);
  }

  Mutex lock_;
  std::condition_variable available_;
  std::deque<Job> jobs_ GUARDED_BY(lock_);
  int threads_ GUARDED_BY(lock_) = 0;
  int idle_ GUARDED_BY(lock_) = 0;  // threads waiting for a job
};

BlockingThreads& blockingThreads() {
  // Never destroyed: its detached threads may outlive main's return.
  static auto* threads = new BlockingThreads();
  return *threads;
}

}  // namespace

Error runOnBlockingThread(std::function<void()> job, CancelSignal* cancel,
                          std::function<void()> then) {
  return blockingThreads().submit(Job{std::move(job), cancel, std::move(then)});
}

}  // namespace naj
