#pragma once

#include <atomic>
#include <memory>

// A value that one thread replaces whole while others read it: readers take
// the current reference once and use that immutable value for as long as they
// need it; the previous value is freed when its last reader lets go.
//
// Thread-safe: load() and publish() may run on any threads at once.
template <typename T>
class Published {
 public:
  using Pointer = std::shared_ptr<const T>;

  // The current value; empty before the first publish() (or after a publish
  // of an empty pointer).
  Pointer load() const { return current_.load(std::memory_order_acquire); }

  // Replaces the current value in one indivisible step.
  void publish(Pointer value) { current_.store(std::move(value), std::memory_order_release); }

 private:
  std::atomic<Pointer> current_;
};
