#include "database/wait_limit.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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

TEST(WaitLimit, ReportsWhatEndedTheWait) {
  SocketPair database;
  CancelSignal signal;
  // What a thread for blocking work lends the request's signal.
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  signal.attach(wake);

  // Nothing to read, no deadline passed yet: the deadline ends the wait.
  WaitLimit limit{steady_clock::now() + milliseconds(50), &signal};
  auto start = steady_clock::now();
  EXPECT_EQ(waitForSocket(database.fds[0], POLLIN, limit), SocketWait::kLimit);
  EXPECT_GE(steady_clock::now() - start, milliseconds(50));
  EXPECT_EQ(limit.expired().message(), "context deadline exceeded");

  // A nearer hard deadline is reported as such and leaves the limit intact.
  WaitLimit later{steady_clock::now() + milliseconds(5000), &signal};
  EXPECT_EQ(waitForSocket(database.fds[0], POLLIN, later, steady_clock::now() + milliseconds(20)),
            SocketWait::kTimedOut);
  EXPECT_FALSE(later.expired());

  // Data on the database socket.
  ASSERT_EQ(::write(database.fds[1], "x", 1), 1);
  EXPECT_EQ(waitForSocket(database.fds[0], POLLIN, later), SocketWait::kReady);

  // The client goes away: the wait ends at once, and that takes precedence
  // over a passed deadline.
  SocketPair idle;
  signal.fire();
  start = steady_clock::now();
  EXPECT_EQ(waitForSocket(idle.fds[0], POLLIN, later), SocketWait::kLimit);
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  EXPECT_EQ(later.expired().message(), "context canceled");
  EXPECT_EQ(limit.expired().message(), "context canceled");
  signal.detach();
  ::close(wake);
}

TEST(WaitLimit, WithoutDeadlineOrSignalNothingExpires) {
  WaitLimit none;
  EXPECT_FALSE(none.expired());
  EXPECT_EQ(none.cause().message(), "context deadline exceeded");
  CancelSignal noClient;  // a request without a socket never fires
  WaitLimit withSignal{std::nullopt, &noClient};
  SocketPair database;
  ASSERT_EQ(::write(database.fds[1], "x", 1), 1);
  EXPECT_EQ(waitForSocket(database.fds[0], POLLIN, withSignal), SocketWait::kReady);
  EXPECT_FALSE(withSignal.expired());
}

}  // namespace
