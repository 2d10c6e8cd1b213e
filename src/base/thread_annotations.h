#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety, on in the Clang build of
// scripts/test): a field declared GUARDED_BY(lock_) may be touched only with
// lock_ held, a function declared REQUIRES(lock_) only be called with it
// held, one declared EXCLUDES(lock_) only without it. Other compilers see
// nothing of it.
#if defined(__clang__)
#define NAJ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NAJ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) NAJ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY NAJ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) NAJ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) NAJ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) NAJ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) NAJ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) NAJ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) NAJ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) NAJ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) NAJ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS NAJ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace naj {

// A std::mutex that the analysis knows as a lock (libstdc++'s carries no
// annotations). The bodies of these wrappers are the one place where the
// unannotated mutex becomes the annotated one, so they are not analysed.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return mutex_.try_lock(); }

  // The mutex itself, for a std::unique_lock that a condition variable waits
  // on (MutexLock is one).
  std::mutex& native() RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope. It can let the mutex go and take it again
// within the scope (unlock(), lock()), and it is what a std::condition_variable
// waits on: it keeps a std::unique_lock, so the waits stay those of
// std::condition_variable (std::condition_variable_any would add a lock and a
// shared allocation of its own to every wait). A wait lets the mutex go and
// holds it again on return, so for the analysis the mutex is held throughout;
// a predicate is written as the loop around the wait, where the analysis sees
// it read under the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS
      : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { lock_.lock(); }

  void wait(std::condition_variable& changed) { changed.wait(lock_); }
  template <typename Clock, typename Duration>
  std::cv_status waitUntil(std::condition_variable& changed,
                           const std::chrono::time_point<Clock, Duration>& until) {
    return changed.wait_until(lock_, until);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace naj
