#pragma once

#include <coroutine>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/file_descriptor.h"
#include "runtime/cancel_signal.h"
#include "runtime/event_loop.h"

namespace naj {

// A connected socket in its loop's epoll set, and the coroutine that serves
// it waiting for it. The socket is non-blocking and watched edge-triggered
// for reading, writing and the peer's close, so it joins the set once and is
// never re-armed: a coroutine tries its read or write first and awaits
// readable() or writable() only when the kernel said EAGAIN. It joins the
// set at its first wait (or when a request's cancellation signal is
// watched): a connection answered and closed
// without ever waiting, as most "Connection: close" requests are, costs no
// epoll_ctl at all. Joining reports the socket's state at once, so nothing
// that happened before is missed.
//
// It also keeps the connection's share of its loop's turns: the bytes sent
// between two of its waits are counted over every answer and every call
// that sends (file parts by sendfile, copied parts, framing), and once they
// reach kTurnShare the connection gives the loop back for a turn
// (nextTurn()), so that one fast client cannot keep the loop from the
// others, whatever its answer is made of. A file transfer stops at the
// share exactly; bytes in memory go out whole and may pass it by what one
// call sends. Every wait that suspends starts a new share.
//
// One reader and one writer wait at a time (the connection's one coroutine
// does either). Loop thread only.
class ConnectionSocket final : public IoWatch, public CancelSignal::Source {
 public:
  // The bytes sent to one connection in a turn before the loop serves others.
  static constexpr std::uint64_t kTurnShare = 512 * 1024;

  // Takes `fd`, a connected non-blocking TCP socket; closes it when
  // destroyed, which takes it out of the epoll set.
  ConnectionSocket(EventLoop& loop, FileDescriptor fd) : loop_(loop), fd_(std::move(fd)) {}
  ConnectionSocket(const ConnectionSocket&) = delete;
  ConnectionSocket& operator=(const ConnectionSocket&) = delete;

  int fd() const { return fd_.get(); }
  EventLoop& loop() const { return loop_; }

  // Whether the peer has closed its side or the connection failed.
  bool peerGone() const { return peerGone_; }

  // Counts `bytes` sent in this turn against the share.
  void spend(std::uint64_t bytes) { turnSpent_ += bytes; }
  // What is left of this turn's share (0 once it is used).
  std::uint64_t turnLeft() const { return turnSpent_ < kTurnShare ? kTurnShare - turnSpent_ : 0; }
  bool shareUsed() const { return turnSpent_ >= kTurnShare; }

  // Makes `signal` the one to fire when the peer goes, until unwatchGone():
  // it fires once the socket waits in the set, or the signal is watched.
  void watchGone(CancelSignal* signal);
  void unwatchGone();
  void watchForGone() override;

  // The socket holds the waiting handle and lives in the frame that waits,
  // so a destroyed frame takes its registration with it: no destructor.
  struct ReadableAwaiter {
    ConnectionSocket& socket;
    bool await_ready() noexcept { return std::exchange(socket.readEvent_, false); }
    bool await_suspend(std::coroutine_handle<> self) noexcept {
      if (!socket.joinSet()) return false;
      socket.reader_ = self;
      socket.turnSpent_ = 0;
      return true;
    }
    void await_resume() noexcept {}
  };
  struct TimedReadableAwaiter final : TimerTarget {
    TimedReadableAwaiter(ConnectionSocket& of, SteadyTime deadline) : socket(of), until(deadline) {}
    // A wait destroyed before it ended (its loop stopped) leaves no timer
    // and no waiter behind.
    ~TimedReadableAwaiter();
    TimedReadableAwaiter(const TimedReadableAwaiter&) = delete;
    TimedReadableAwaiter& operator=(const TimedReadableAwaiter&) = delete;
    ConnectionSocket& socket;
    SteadyTime until;
    std::optional<EventLoop::Timer> timer;
    std::coroutine_handle<> self;
    bool timedOut = false;
    bool await_ready() noexcept { return std::exchange(socket.readEvent_, false); }
    bool await_suspend(std::coroutine_handle<> awaiting);
    // False when the deadline passed before the socket was readable.
    bool await_resume() noexcept { return !timedOut; }
    void onTimer() override;
  };
  // As ReadableAwaiter: the registration lives in the waiting frame.
  struct WritableAwaiter {
    ConnectionSocket& socket;
    bool await_ready() noexcept { return std::exchange(socket.writeEvent_, false); }
    bool await_suspend(std::coroutine_handle<> self) noexcept {
      if (!socket.joinSet()) return false;
      socket.writer_ = self;
      socket.turnSpent_ = 0;
      return true;
    }
    void await_resume() noexcept {}
  };
  // Its only registration is the loop's ready queue, which a stopping loop
  // drops with the frames: no destructor.
  struct NextTurnAwaiter {
    ConnectionSocket& socket;
    bool await_ready() noexcept { return false; }
    void await_suspend(std::coroutine_handle<> self) {
      socket.turnSpent_ = 0;
      socket.loop_.resumeSoon(self);
    }
    void await_resume() noexcept {}
  };

  // Resumes once the socket may have bytes to read (or the peer closed, or
  // the connection failed), right away if that was reported since the last
  // wait.
  ReadableAwaiter readable() { return ReadableAwaiter{*this}; }
  // The same, but no later than `until`; the wait then gives false.
  TimedReadableAwaiter readableUntil(SteadyTime until) {
    return TimedReadableAwaiter(*this, until);
  }
  // Resumes once the socket may take more bytes (or the connection failed).
  WritableAwaiter writable() { return WritableAwaiter{*this}; }
  // Resumes in the loop's next turn, after the other connections' ready
  // work, with a new share.
  NextTurnAwaiter nextTurn() { return NextTurnAwaiter{*this}; }

  void onIoEvents(std::uint32_t events) override;

 private:
  // Adds the socket to the loop's set unless it is there. When that fails
  // (the kernel is out of memory), the connection is shut down, so that
  // the coroutine's next read or write fails and it ends; false then.
  bool joinSet() noexcept;

  EventLoop& loop_;
  FileDescriptor fd_;
  bool inSet_ = false;
  bool readEvent_ = false;   // reported and not waited for yet
  bool writeEvent_ = false;  // the same for writing
  bool peerGone_ = false;
  std::uint64_t turnSpent_ = 0;  // bytes sent since the connection last waited
  // The waiting reader (with a deadline: timedReader_ as well), the waiting
  // writer.
  std::coroutine_handle<> reader_;
  TimedReadableAwaiter* timedReader_ = nullptr;
  std::coroutine_handle<> writer_;
  CancelSignal* gone_ = nullptr;
};

}  // namespace naj
