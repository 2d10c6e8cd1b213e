#pragma once

#include <memory>
#include <string>

#include "base/error.h"

// One change reported by the watcher: an event or an error, never both.
struct WatchItem {
  bool isError = false;
  Error error;           // when isError
  std::string name;      // the path name of the event
  unsigned int mask = 0; // the inotify mask of the record
};

// The change watcher over one inotify instance (created with IN_CLOEXEC). A
// reader thread of its own reads records and hands them over one at a time,
// in order: it takes up the next record only after next() has taken the
// previous one. Thread-safe.
class Watcher {
 public:
  static Error create(std::unique_ptr<Watcher>* out);
  ~Watcher();

  // inotify_add_watch on `path`; a path with a trailing "/" is watched under
  // its name without it. The error is the system's text alone.
  Error add(const std::string& path, unsigned int mask);

  // Waits for the next event or error; false once the watcher is closed.
  bool next(WatchItem* item);

 private:
  Watcher() = default;
  struct State;
  std::unique_ptr<State> state_;
};
