#include "runtime/own_loop.h"

#include <chrono>
#include <memory>

#include "runtime/event_loop.h"

namespace naj {

Error runOnOwnLoop(const std::function<Task<Error>()>& start) {
  std::unique_ptr<EventLoop> loop;
  if (Error error = EventLoop::create(&loop)) return error;
  Task<Error> task = [&] {
    EventLoop::Entered entered(*loop);
    return start();
  }();
  constexpr std::chrono::milliseconds kLongestWait{60000};
  while (!task.done()) loop->runOnce(kLongestWait);
  // Not before the outside work is back: its resume would find a freed loop.
  loop->stop();
  loop->run();
  return task.await_resume();
}

}  // namespace naj
