// The watch loop: one event loop on a thread of its own, with the watcher's
// inotify descriptor in its epoll set, taking the watcher's items one at a
// time and awaiting each write event's reload before it takes the next.
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/inotify.h>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log_escape.h"
#include "base/process_log.h"
#include "runtime/event_loop.h"
#include "service/service.h"

namespace naj {

namespace {

// The watcher's descriptor in the watch loop's set, added once and
// edge-triggered: the watch coroutine asks the watcher until it has nothing
// left and only then waits, so every record that comes after that makes an
// edge that wakes it. Edges while the coroutine is in a reload find nobody
// waiting and are dropped; it asks the watcher again before it next waits.
class WatcherReady final : public IoWatch {
 public:
  explicit WatcherReady(EventLoop& loop) : loop_(loop) {}

  // Awaitable: resumes the awaiting coroutine after the next edge.
  struct Wait {
    WatcherReady& ready;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> self) noexcept { ready.waiter_ = self; }
    void await_resume() const noexcept {}
    // A loop that stops destroys the waiting coroutine, and this with it.
    ~Wait() { ready.waiter_ = nullptr; }
  };
  Wait next() { return Wait{*this}; }

 private:
  void onIoEvents(std::uint32_t) override {
    // After this turn's events, as every resume from an event.
    if (waiter_) loop_.resumeSoon(std::exchange(waiter_, nullptr));
  }

  EventLoop& loop_;
  std::coroutine_handle<> waiter_;
};

// What the watch loop's thread keeps for the life of the process.
struct WatchLoop {
  std::unique_ptr<EventLoop> loop;
  std::unique_ptr<WatcherReady> ready;
};

// Ends the process with the failed reload's line for a fault that escaped
// a reload. A fault's text may come from anywhere, so it is escaped like any
// text from outside; when even that finds no memory (the fault may well be
// that memory ran out), a fixed line built on the stack takes its place.
[[noreturn]] void endWithReloadFault(const char* what) noexcept {
  // A plain text (printable ASCII that the rule leaves as it is, as
  // "std::bad_alloc") goes out as it stands, without allocating.
  std::string_view text(what);
  if (text.size() < 400 && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
      })) {
    logFatal({"Failed to reload config: ", text});
  }
  try {
    logFatal("Failed to reload config: " + escapedForLog(what));
  } catch (...) {
    logFatal("Failed to reload config: no memory left to describe the fault");
  }
}

// Takes the watcher's items in order for as long as the process lives. Each
// write event's reload is awaited before the next item is taken, so reloads
// run one at a time in the order of the records, and the records that come
// meanwhile wait in the kernel's queue. A fault that escapes a reload ends the
// process as a failed reload does, rather than through std::terminate.
Spawned watchChanges(EventLoop&, service& app, WatcherReady& ready) {
  try {
    WatchItem item;
    for (;;) {
      if (!app.watcher->next(&item)) {
        co_await ready.next();
      } else if (item.error) {
        logLine("Error file monitoring: " + item.error.message());
      } else if (item.mask & IN_MODIFY) {
        co_await app.onFileModified(std::move(item.name));
      }
    }
  } catch (const std::exception& fault) {
    endWithReloadFault(fault.what());
  } catch (...) {
    endWithReloadFault("unknown fault");
  }
}

}  // namespace

Error service::startWatchLoop() {
  WatchLoop watchLoop;
  if (Error error = EventLoop::create(&watchLoop.loop)) return error;
  watchLoop.ready = std::make_unique<WatcherReady>(*watchLoop.loop);
  if (Error error =
          watchLoop.loop->watch(watcher->descriptor(), EPOLLIN | EPOLLET, watchLoop.ready.get())) {
    return error;
  }
  // The loop lives as long as the process, and nothing but this thread
  // touches it.
  std::thread([this, watchLoop = std::move(watchLoop)] {
    ::pthread_setname_np(::pthread_self(), "watch loop");
    // The coroutine's first steps run before run() does, on this loop.
    EventLoop::Entered entered(*watchLoop.loop);
    // The coroutine's frame is the thread's first allocation (which also
    // makes its malloc arena), outside the coroutine's own catch.
    try {
      watchChanges(*watchLoop.loop, *this, *watchLoop.ready);
    } catch (const std::bad_alloc& fault) {
      endWithReloadFault(fault.what());
    }
    watchLoop.loop->run();
  }).detach();
  return Error();
}

}  // namespace naj
