#pragma once

#include <stdlib.h>

#include <string>

// Sets an environment variable for the scope's lifetime, then restores it.
// Only while no other thread may read the environment: libpq reads it on
// the thread that connects.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {  // value nullptr: unset
    if (const char* old = ::getenv(name)) {
      hadValue_ = true;
      oldValue_ = old;
    }
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (hadValue_) {
      ::setenv(name_.c_str(), oldValue_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};
