#pragma once

// A host name whose lookup waits until the test lets it go, so that a test
// can hold a database connect where libpq resolves the host name: inside
// PQconnectStartParams, on the connector thread.
//
// The program's own getaddrinfo, defined here, stands in front of the C
// library's (the executable's definition is the one libpq's calls reach):
// a lookup of kHeldHost waits while a HeldResolver holds it and then
// resolves as 127.0.0.1; every other lookup goes on to the next definition
// (the C library's, or a sanitizer's in front of it).
// Include this header in one file of a test program only.

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

inline constexpr char kHeldHost[] = "held.invalid";

// While one lives, lookups of kHeldHost wait for release().
class HeldResolver {
 public:
  HeldResolver() { state().hold(); }
  ~HeldResolver() { release(); }
  HeldResolver(const HeldResolver&) = delete;
  HeldResolver& operator=(const HeldResolver&) = delete;

  // Lookups of kHeldHost waiting right now.
  int waiting() { return state().waitingCount(); }
  // Lets the waiting lookups and every later one go on.
  void release() { state().release(); }

  // The shared state behind the program's getaddrinfo.
  class State {
   public:
    void hold() {
      std::lock_guard lock(mutex_);
      held_ = true;
    }
    void release() {
      std::lock_guard lock(mutex_);
      held_ = false;
      changed_.notify_all();
    }
    int waitingCount() {
      std::lock_guard lock(mutex_);
      return waiting_;
    }
    void awaitRelease() {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.wait(lock, [this] { return !held_; });
      --waiting_;
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    int waiting_ = 0;
  };
  static State& state() {
    static State shared;
    return shared;
  }
};

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const Lookup next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::strcmp(node, kHeldHost) == 0) {
    HeldResolver::state().awaitRelease();
    node = "127.0.0.1";
  }
  return next(node, service, hints, result);
}
