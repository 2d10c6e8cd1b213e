#include "runtime/limit_watch.h"

namespace naj {

bool LimitWatch::arm(EventLoop& loop) {
  if (limit_.expired()) return false;
  loop_ = &loop;
  if (limit_.cancel != nullptr) {
    // The loop learns of the client's going only while it watches its socket.
    limit_.cancel->watch();
    if (limit_.cancel->fired()) return false;
    limit_.cancel->listen(this);
    listening_ = true;
  }
  if (limit_.deadline) timer_ = loop.addTimer(*limit_.deadline, this);
  return true;
}

void LimitWatch::disarm() {
  if (timer_) loop_->cancelTimer(*std::exchange(timer_, std::nullopt));
  if (listening_) {
    limit_.cancel->listen(nullptr);
    listening_ = false;
  }
}

void LimitWatch::onTimer() {
  timer_.reset();  // fired
  disarm();
  owner_.onLimit();
}

void LimitWatch::onCancelled() {
  listening_ = false;  // the signal has let go of its listener
  disarm();
  owner_.onLimit();
}

}  // namespace naj
