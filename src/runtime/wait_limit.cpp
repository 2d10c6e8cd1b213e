/*
 * Polls a request's cancel signal and deadline at the moment of the call and words the outcome as
 * an Error; nothing here waits.
 */
#include "runtime/wait_limit.h"

namespace naj {

Error WaitLimit::expired() const {
  if (cancel != nullptr && cancel->fired()) return Error("context canceled");
  // The deadline instant itself counts as passed, hence >=.
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Error(ErrorKind::kTimedOut, "context deadline exceeded");
  }
  return Error();
}

Error WaitLimit::deadlinePassed() const {
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    return Error(ErrorKind::kTimedOut, "context deadline exceeded");
  }
  return Error();
}

Error WaitLimit::cause() const {
  Error error = expired();
  return error ? error : Error(ErrorKind::kTimedOut, "context deadline exceeded");
}

}  // namespace naj
