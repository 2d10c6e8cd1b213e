#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace naj {

// One change reported by the watcher: an event or an error, never both.
struct WatchItem {
  bool isError = false;
  Error error;            // when isError
  std::string name;       // the path name of the event
  unsigned int mask = 0;  // the inotify mask of the record
};

// The change watcher over one inotify instance (created with IN_CLOEXEC). A
// reader thread of its own reads records and hands them over one at a time,
// in order: it takes up the next record only after next() has taken the
// previous one. Thread-safe.
//
// Event names: the watched path itself for a record about the watched object,
// the watched path + "/" + the entry name for an entry of a watched directory.
// IN_IGNORED records give no event and end the watch. An IN_MODIFY record
// whose name no longer exists (lstat) when the reader takes it up gives no
// event. A queue overflow and failures of waiting or reading are handed over
// as errors; the reader then goes on.
class Watcher {
 public:
  // Creates the inotify instance and starts the reader thread. The error is
  // the system's text alone ("too many open files").
  static Error create(std::unique_ptr<Watcher>* out);
  // Closes the watcher, then waits for the reader thread to end. No call of
  // next() may still be running.
  ~Watcher();

  // inotify_add_watch on `path`; a path with a trailing "/" is watched under
  // its name without it. The error is the system's text alone.
  Error add(const std::string& path, unsigned int mask);

  // Waits for the next event or error; false once the watcher is closed.
  bool next(WatchItem* item);

  // Stops the reader; every waiting and later next() returns false. Items not
  // yet taken are lost.
  void close();

 private:
  Watcher() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace naj
