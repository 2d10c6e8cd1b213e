#pragma once

#include <functional>

#include "base/error.h"
#include "runtime/task.h"

namespace naj {

// Runs the task that `start()` makes on an event loop of the calling
// thread's own, made for the call, and gives its result: how a thread that is
// not an event loop (start-up, the checker) runs work written for the
// loops. Once the task has ended, the loop ends as any loop does
// (runtime/task.h): it goes on while outside work is outstanding (a wait in
// another thread's queue that a coroutine the task left behind still has),
// then destroys what the task left waiting on it (a cancel request; a
// timer). A connect the task gave up on is the connector thread's alone and
// keeps no loop waiting. Fails with the loop's error when no loop can be
// made.
Error runOnOwnLoop(const std::function<Task<Error>()>& start);

}  // namespace naj
