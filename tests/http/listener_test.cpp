// Binding, listening and the accept loop's retry on temporary failures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/socket_address.h"
#include "http_client.h"

namespace {

using namespace naj;

using namespace std::chrono_literals;

// The server's end of the connection whose client is `remoteAddr`: the
// descriptor of this process whose peer that is.
int acceptedSocketOf(const std::string& remoteAddr) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (socketAddressText(peer) == remoteAddr) return fd;
  }
  return -1;
}

// A listening socket on 127.0.0.1 and an ephemeral port.
int listenOnEphemeralPort(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (::listen(fd, 16) != 0) return -1;
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  return fd;
}

TEST(ListenAndServe, ReportsBindAndAddressFailures) {
  int port = 0;
  int taken = listenOnEphemeralPort(port);
  ASSERT_GE(taken, 0);
  std::string address = "127.0.0.1:" + std::to_string(port);
  Handler none = [](AnswerWriter&, Request&) {};
  EXPECT_EQ(listenAndServe(address, none).message(),
            "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(listenAndServe("localhost", none).message(),
            "listen tcp: address localhost: invalid address");
  // The port is decimal digits only, at most 65535; leading zeros are read
  // as such.
  EXPECT_EQ(listenAndServe("127.0.0.1:000" + std::to_string(port), none).message(),
            "listen tcp 127.0.0.1:000" + std::to_string(port) + ": bind: address already in use");
  for (const char* invalid :
       {"127.0.0.1:99999", "127.0.0.1:65536", "127.0.0.1:18446744073709551616",
        "127.0.0.1:", "127.0.0.1:+80", "127.0.0.1:-1", "127.0.0.1: 80", "127.0.0.1:80 "}) {
    EXPECT_EQ(listenAndServe(invalid, none).message(),
              std::string("listen tcp: address ") + invalid + ": invalid address");
  }
  ::close(taken);
}

// The descriptor of this process's socket that listens on `port`; -1 if none.
int listeningSocketOn(int port) {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
        ntohs(address.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

TEST(ListenAndServe, AcceptedSocketsHaveNoDelayAndKeepAliveProbesEvery15Seconds) {
  int port = 0;
  ::close(listenOnEphemeralPort(port));  // a port that is free now
  std::mutex lock;
  std::vector<int> options;  // TCP_NODELAY, SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL
  Handler recordOptions = [&](AnswerWriter&, Request& request) {
    std::lock_guard hold(lock);
    const std::pair<int, int> names[] = {{IPPROTO_TCP, TCP_NODELAY},
                                         {SOL_SOCKET, SO_KEEPALIVE},
                                         {IPPROTO_TCP, TCP_KEEPIDLE},
                                         {IPPROTO_TCP, TCP_KEEPINTVL}};
    for (auto [level, name] : names) {
      int value = -1;
      socklen_t length = sizeof value;
      ::getsockopt(acceptedSocketOf(request.remoteAddr), level, name, &value, &length);
      options.push_back(value);
    }
  };
  std::atomic<bool> listening{false};
  std::thread server([&] {
    listenAndServe("127.0.0.1:" + std::to_string(port), recordOptions, [&] { listening = true; });
  });
  while (!listening) std::this_thread::sleep_for(1ms);
  {
    HttpClient client(port);
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.readAnswer().has_value());
  }
  int listener = listeningSocketOn(port);
  ASSERT_GE(listener, 0);
  ::shutdown(listener, SHUT_RDWR);  // the server returns
  server.join();
  std::lock_guard hold(lock);
  EXPECT_EQ(options, (std::vector<int>{1, 1, 15, 15}));
}

TEST(Serve, ReturnsTheAcceptFailureThatIsNotTemporary) {
  int port = 0;
  int fd = listenOnEphemeralPort(port);
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);  // accept(2) now fails with EINVAL for good
  EXPECT_EQ(serve(fd, [](AnswerWriter&, Request&) {}).message(),
            "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: invalid argument");
  ::close(fd);
}

void setOpenFileLimit(pid_t pid, rlim_t limit) {
  struct rlimit value {
    limit, limit
  };
  struct rlimit old {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  value.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &value, nullptr), 0);
}

// The delays of the "retrying in" lines, in milliseconds, after checking that
// every line has the expected form.
std::vector<int> retryDelays(const std::string& log, const std::string& failure) {
  std::vector<int> delays;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    at = end == std::string::npos ? log.size() : end + 1;
    std::string expectedStart = "http: Accept error: " + failure + "; retrying in ";
    size_t start = line.find(expectedStart);
    EXPECT_EQ(start, 20u) << line;  // after "YYYY/MM/DD HH:MM:SS "
    if (start == std::string::npos) continue;
    std::string delay = line.substr(start + expectedStart.size());
    delays.push_back(delay == "1s" ? 1000 : std::stoi(delay));
    EXPECT_EQ(delay, delay == "1s" ? "1s" : std::to_string(delays.back()) + "ms") << line;
  }
  return delays;
}

TEST(Serve, RetriesTemporaryAcceptFailuresWithAGrowingDelayThatSuccessResets) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime needs free descriptors of its own for its checks
  // (it reports "invalid vptr" when it cannot open one), and this test uses
  // them all up on purpose.
  GTEST_SKIP() << "runs only without sanitizers: it exhausts file descriptors";
#endif
  int port = 0;
  int listenFd = listenOnEphemeralPort(port);
  ASSERT_GE(listenFd, 0);
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
  // The child says when its descriptors are used up: no connection may be
  // accepted before.
  int readyPipe[2];
  ASSERT_EQ(::pipe2(readyPipe, O_CLOEXEC), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(logPipe[1], STDERR_FILENO);
    std::unique_ptr<Server> server;
    if (Server::start(
            listenFd, [](AnswerWriter& w, Request&) { w.write("ok"); }, &server, 1)) {
      ::_exit(1);
    }
    // Uses up every descriptor below 64, so that accepting fails.
    struct rlimit limit {
      64, 64
    };
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 64;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    while (::open("/dev/null", O_RDONLY) >= 0) {
    }
    if (::write(readyPipe[1], "r", 1) != 1) ::_exit(1);
    server->waitForAcceptFailure();
    ::_exit(0);
  }
  ::close(logPipe[1]);
  ::close(readyPipe[1]);
  char ready;
  ASSERT_EQ(::read(readyPipe[0], &ready, 1), 1);
  ::close(readyPipe[0]);

  {
    HttpClient first(port);
    first.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(2500ms);  // long enough to reach the 1s cap
    setOpenFileLimit(child, 128);
    std::optional<Answer> answer = first.readAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "ok");
  }
  setOpenFileLimit(child, 64);
  HttpClient second(port);
  std::this_thread::sleep_for(100ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  std::string log;
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(logPipe[0], chunk, sizeof chunk)) > 0) log.append(chunk, got);
  ::close(logPipe[0]);
  ::close(listenFd);

  std::string failure =
      "accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: too many open files";
  std::vector<int> delays = retryDelays(log, failure);
  std::vector<int> rising = {5, 10, 20, 40, 80, 160, 320, 640, 1000};
  ASSERT_GE(delays.size(), rising.size() + 2) << log;
  EXPECT_EQ(std::vector<int>(delays.begin(), delays.begin() + rising.size()), rising) << log;
  // After the cap: 1s until the limit is raised; the accept that then
  // succeeds resets the delay for the second client's failures.
  size_t reset = rising.size();
  while (reset < delays.size() && delays[reset] == 1000) ++reset;
  ASSERT_LT(reset, delays.size()) << log;
  EXPECT_EQ(delays[reset], 5) << log;
  for (size_t i = reset + 1; i < delays.size(); ++i) EXPECT_EQ(delays[i], delays[i - 1] * 2) << log;
}

}  // namespace
