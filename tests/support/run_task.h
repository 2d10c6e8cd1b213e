#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "runtime/event_loop.h"
#include "runtime/task.h"

// The result of a task that must have finished without waiting (a handler
// writing to a RecordingWriter); rethrows what escaped it.
template <typename T>
T finished(naj::Task<T> task) {
  if (!task.done()) throw std::logic_error("the task is still waiting");
  return task.await_resume();
}

// Starts the task that `start()` makes on a loop of the calling thread's and
// runs that loop until the task has finished, then ends the loop as
// runOnOwnLoop does (its outside work back first); gives the task's result.
template <typename Start>
auto runOnLoop(Start start) {
  std::unique_ptr<naj::EventLoop> loop;
  if (naj::Error error = naj::EventLoop::create(&loop)) throw std::runtime_error(error.message());
  auto task = [&] {
    naj::EventLoop::Entered entered(*loop);
    return start();
  }();
  while (!task.done()) loop->runOnce(std::chrono::milliseconds(100));
  loop->stop();
  loop->run();
  return task.await_resume();
}
