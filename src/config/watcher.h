#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace naj {

// One change taken from the watcher: an error, or else an event.
struct WatchItem {
  Error error;
  std::string name;       // the path name of the event
  unsigned int mask = 0;  // the inotify mask of the record
};

// The change watcher over one inotify instance (created with IN_CLOEXEC and
// IN_NONBLOCK). It has no thread: its owner waits until descriptor() is
// readable (an event loop's epoll set, or poll) and then calls next() until
// it says that nothing is left. Records are taken up one at a time, in order,
// and only when next() asks for the next item, so while the owner handles an
// item (a reload) the records after it wait in the kernel's queue.
//
// Event names: the watched path itself for a record about the watched object,
// the watched path + "/" + the entry name for an entry of a watched directory.
// IN_IGNORED records give no event and end the watch. An IN_MODIFY record
// whose name no longer exists (lstat) when next() takes it up gives no event.
// A queue overflow and a failed read are errors; watching goes on after them.
//
// Thread-safety: add() may run on any thread while one other thread takes
// items; next() is called by one thread at a time.
class Watcher {
 public:
  // Creates the inotify instance. The error is the system's text alone
  // ("too many open files").
  static Error create(std::unique_ptr<Watcher>* out);
  // Closes the instance. REQUIRES: no call of next() is running.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // inotify_add_watch on `path`; a path with a trailing "/" is watched under
  // its name without it. The error is the system's text alone.
  Error add(const std::string& path, unsigned int mask);

  // The inotify descriptor: readable while records wait in the kernel's
  // queue. The watcher keeps it; the owner only waits on it.
  int descriptor() const;

  // Takes up the next record that makes an item, without waiting: true with
  // *item set, false once no record is waiting (wait for descriptor() before
  // asking again). An interrupted read is retried without a report.
  bool next(WatchItem* item);

 private:
  Watcher() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace naj
