#pragma once

#include <functional>

#include "base/error.h"
#include "runtime/task.h"

namespace naj {

// Runs the task that `start()` makes on an event loop of the calling
// thread's own, made for the call, and gives its result: how a thread that is
// not an event loop (start-up, the checker) runs work written for the
// loops. Once the task has ended, the loop ends as any loop does
// (runtime/task.h): it goes on while outside work is outstanding (a connect
// the task gave up on whose start is still on the connector thread), then
// destroys what the task left waiting on it (such a connect, which frees its
// slot; a cancel request; a timer). Fails with the loop's error when no loop
// can be made.
Error runOnOwnLoop(const std::function<Task<Error>()>& start);

}  // namespace naj
