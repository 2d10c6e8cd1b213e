#pragma once

// Counts what the global operator new hands out in a test program, so that a
// test can state how much memory an operation allocates or keeps. Replaces
// the global allocation functions: include this header in exactly one source
// file of a test program.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_counter_detail {
inline std::atomic<std::size_t> liveBytes{0};
inline std::atomic<std::size_t> allocatedBytes{0};
inline std::atomic<std::size_t> peakLiveBytes{0};

inline void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // What the allocator really set aside, slack included.
  std::size_t usable = malloc_usable_size(block);
  std::size_t live = liveBytes.fetch_add(usable, std::memory_order_relaxed) + usable;
  allocatedBytes.fetch_add(usable, std::memory_order_relaxed);
  std::size_t peak = peakLiveBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakLiveBytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}

inline void release(void* block) {
  if (block == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(block), std::memory_order_relaxed);
  std::free(block);
}
}  // namespace allocation_counter_detail

// Counters since construction, for code run on the constructing thread while
// no other thread allocates.
class AllocationCounter {
 public:
  AllocationCounter()
      : startLive_(allocation_counter_detail::liveBytes.load()),
        startAllocated_(allocation_counter_detail::allocatedBytes.load()) {
    allocation_counter_detail::peakLiveBytes.store(startLive_);
  }
  // Bytes allocated and not yet freed since construction (negative when more
  // was freed than allocated).
  long long heldBytes() const {
    return static_cast<long long>(allocation_counter_detail::liveBytes.load()) -
           static_cast<long long>(startLive_);
  }
  // Bytes allocated since construction, freed or not.
  std::size_t allocatedBytes() const {
    return allocation_counter_detail::allocatedBytes.load() - startAllocated_;
  }
  // The most held at any moment since construction.
  std::size_t peakHeldBytes() const {
    std::size_t peak = allocation_counter_detail::peakLiveBytes.load();
    return peak > startLive_ ? peak - startLive_ : 0;
  }

 private:
  std::size_t startLive_;
  std::size_t startAllocated_;
};

void* operator new(std::size_t size) { return allocation_counter_detail::allocate(size); }
void* operator new[](std::size_t size) { return allocation_counter_detail::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocation_counter_detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocation_counter_detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* block) noexcept { allocation_counter_detail::release(block); }
void operator delete[](void* block) noexcept { allocation_counter_detail::release(block); }
void operator delete(void* block, std::size_t) noexcept {
  allocation_counter_detail::release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  allocation_counter_detail::release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  allocation_counter_detail::release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  allocation_counter_detail::release(block);
}
