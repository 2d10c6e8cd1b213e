#pragma once

#include <functional>

#include "base/error.h"
#include "runtime/task.h"

namespace naj {

// Runs the task that `start()` makes on an event loop of the calling
// thread's own, made for the call, until the task has ended, and gives its
// result: how a thread that is not an event loop (start-up, the reload
// thread) runs work written for the loops. What the task spawned on the loop
// (a connect its request gave up on, a timer) runs to its end as well before
// the call returns, so nothing is cut short with the loop. Fails with the
// loop's error when no loop can be made.
Error runOnOwnLoop(const std::function<Task<Error>()>& start);

}  // namespace naj
