#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

namespace naj {

// The result of a coroutine that a caller awaits: `co_await task` gives its
// value, or rethrows what escaped it.
//
// A Task starts at once, when it is called, and runs on the calling thread
// until it first waits; a task that never waits (a handler answering from
// memory) is therefore done when the call returns, and awaiting it costs no
// resumption. When a waiting task finishes, it resumes its awaiting caller
// directly (symmetric transfer), so a chain of awaits unwinds without growing
// the stack.
//
// REQUIRES: a task that has started to wait is awaited before the Task is
// destroyed, and is resumed on the thread of its event loop only. The Task
// owns the coroutine's frame and frees it when destroyed.
template <typename T = void>
class Task;

namespace task_detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr fault;

  std::suspend_never initial_suspend() noexcept { return {}; }

  // Stays suspended at the end, so that the Task can read the result; hands
  // the thread to the awaiting caller, if there is one yet.
  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      std::coroutine_handle<> next = self.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { fault = std::current_exception(); }
};

// Owns a task's frame and makes the task awaitable; Task<T> adds the result.
template <typename Promise>
class TaskFrame {
 public:
  TaskFrame(TaskFrame&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  TaskFrame& operator=(TaskFrame&&) = delete;
  ~TaskFrame() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return handle_.done(); }
  void await_suspend(std::coroutine_handle<> awaiting) noexcept {
    handle_.promise().continuation = awaiting;
  }

  // Whether the coroutine has finished (a task that never waited is done on
  // return from its call).
  bool done() const { return handle_.done(); }

 protected:
  explicit TaskFrame(std::coroutine_handle<Promise> handle) : handle_(handle) {}
  // Rethrows what escaped the finished coroutine.
  void rethrowFault() const {
    if (handle_.promise().fault) std::rethrow_exception(handle_.promise().fault);
  }
  std::coroutine_handle<Promise> handle_;
};

template <typename T>
struct ValuePromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <typename U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
};

struct VoidPromise : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};

}  // namespace task_detail

template <typename T>
class [[nodiscard]] Task : public task_detail::TaskFrame<task_detail::ValuePromise<T>> {
 public:
  using promise_type = task_detail::ValuePromise<T>;
  T await_resume() {
    this->rethrowFault();
    return std::move(*this->handle_.promise().value);
  }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle)
      : task_detail::TaskFrame<promise_type>(handle) {}
};

template <>
class [[nodiscard]] Task<void> : public task_detail::TaskFrame<task_detail::VoidPromise> {
 public:
  using promise_type = task_detail::VoidPromise;
  void await_resume() { rethrowFault(); }

 private:
  friend promise_type;
  explicit Task(std::coroutine_handle<promise_type> handle) : TaskFrame(handle) {}
};

namespace task_detail {

template <typename T>
Task<T> ValuePromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<ValuePromise<T>>::from_promise(*this));
}

inline Task<void> VoidPromise::get_return_object() {
  return Task<void>(std::coroutine_handle<VoidPromise>::from_promise(*this));
}

}  // namespace task_detail

}  // namespace naj
