#include "database/socket_ready.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "runtime/wait_limit.h"
#include "support/run_task.h"

namespace {

using namespace naj;

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A connected pair of sockets, closed at the end of the scope.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Waits for `fd` on a loop of this thread's; with `fireAfter`, the signal in
// `limit` fires that long into the wait, from the loop (as a client's going
// does).
SocketWait waitOnLoop(int fd, const WaitLimit& limit,
                      std::optional<SteadyTime> hardDeadline = std::nullopt,
                      std::optional<milliseconds> fireAfter = std::nullopt) {
  return runOnLoop([&]() -> Task<SocketWait> {
    EventLoop& loop = *EventLoop::current();
    auto leave = [&]() -> Task<> {
      if (!fireAfter) co_return;
      co_await SleepUntil(loop, steady_clock::now() + *fireAfter);
      limit.cancel->fire();
    };
    Task<> leaving = leave();
    SocketWait outcome = co_await SocketReady(fd, EPOLLIN, limit, hardDeadline);
    co_await leaving;
    co_return outcome;
  });
}

TEST(SocketReady, ReportsWhatEndedTheWait) {
  SocketPair database;
  CancelSignal signal;

  // Nothing to read, no deadline passed yet: the deadline ends the wait.
  WaitLimit limit{steady_clock::now() + milliseconds(50), &signal};
  EXPECT_EQ(waitOnLoop(database.fds[0], limit), SocketWait::kLimit);
  EXPECT_EQ(limit.expired().message(), "context deadline exceeded");

  // A nearer hard deadline is reported as such and leaves the limit intact.
  WaitLimit later{steady_clock::now() + milliseconds(5000), &signal};
  EXPECT_EQ(waitOnLoop(database.fds[0], later, steady_clock::now() + milliseconds(20)),
            SocketWait::kTimedOut);
  EXPECT_FALSE(later.expired());

  // Data on the database socket.
  ASSERT_EQ(::write(database.fds[1], "x", 1), 1);
  EXPECT_EQ(waitOnLoop(database.fds[0], later), SocketWait::kReady);

  // The client goes away during the wait: it ends, and that takes
  // precedence over a passed deadline.
  SocketPair idle;
  EXPECT_EQ(waitOnLoop(idle.fds[0], later, std::nullopt, milliseconds(20)), SocketWait::kLimit);
  EXPECT_EQ(later.expired().message(), "context canceled");
  EXPECT_EQ(limit.expired().message(), "context canceled");
  // A client gone before the wait: it does not begin.
  EXPECT_EQ(waitOnLoop(idle.fds[0], later), SocketWait::kLimit);
}

TEST(SocketReady, WithoutDeadlineOrSignalOnlyTheSocketEndsTheWait) {
  WaitLimit none;
  EXPECT_FALSE(none.expired());
  EXPECT_EQ(none.cause().message(), "context deadline exceeded");
  CancelSignal noClient;  // a request without a socket never fires
  WaitLimit withSignal{std::nullopt, &noClient};
  SocketPair database;
  ASSERT_EQ(::write(database.fds[1], "x", 1), 1);
  EXPECT_EQ(waitOnLoop(database.fds[0], withSignal), SocketWait::kReady);
  EXPECT_FALSE(withSignal.expired());
  // The peer's close counts as ready: the reader then sees the end.
  SocketPair closing;
  ::close(closing.fds[1]);
  closing.fds[1] = -1;
  EXPECT_EQ(waitOnLoop(closing.fds[0], none), SocketWait::kReady);
}

}  // namespace
