#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/standard_stream.h"

namespace {

using namespace naj;

// Reads the pipe to its end on a thread of its own, in small pieces, so that
// writers keep finding it full.
class PipeDrain {
 public:
  explicit PipeDrain(int fd) : fd_(fd), thread_([this] { run(); }) {}
  std::string finish() {
    thread_.join();
    return text_;
  }

 private:
  void run() {
    char buffer[1000];
    for (;;) {
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      text_.append(buffer, static_cast<size_t>(got));
    }
  }
  int fd_;
  std::string text_;
  std::thread thread_;
};

TEST(StandardStream, LinesOfConcurrentWritersArriveWhole) {
  // Lines far beyond the pipe's atomic write size and its capacity, between
  // lines that fit in one atomic write (the length of a request's log line
  // and the largest such), written by several threads at once to a blocking
  // and to a non-blocking pipe.
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 24;
  constexpr size_t kLongLine = 200 * 1000;
  auto lengthOf = [](int n) -> size_t {
    return n % 3 == 0 ? kLongLine : n % 3 == 1 ? 120 : PIPE_BUF - 1;
  };
  for (bool nonBlocking : {false, true}) {
    SCOPED_TRACE(nonBlocking ? "non-blocking pipe" : "blocking pipe");
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    if (nonBlocking) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    PipeDrain drain(ends[0]);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int n = 0; n < kLinesEach; ++n) {
          std::string line(lengthOf(n), static_cast<char>('a' + (t * kLinesEach + n) % 26));
          line += '\n';
          writeStandardStream(ends[1], line);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    ::close(ends[1]);
    const std::string text = drain.finish();
    ::close(ends[0]);

    size_t expectedSize = 0;
    for (int n = 0; n < kLinesEach; ++n) expectedSize += kThreads * (lengthOf(n) + 1);
    EXPECT_EQ(text.size(), expectedSize);
    size_t lines = 0;
    size_t mixed = 0;
    for (size_t start = 0; start < text.size(); ++lines) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if ((line.size() != kLongLine && line.size() != 120 && line.size() != PIPE_BUF - 1) ||
          line.find_first_not_of(line.front()) != std::string_view::npos) {
        ++mixed;
      }
      start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLinesEach));
    EXPECT_EQ(mixed, 0u) << "lines that are not one writer's line whole";
  }
}

// Writers that meet a full file at once (a file size limit stands for a full
// disk), then find space again: a line may be cut short, or lost while the
// disk is full or while another writer ends the fragment, but no line is ever
// glued to another one's fragment, and once the fragment has its line feed
// every line gets out whole.
TEST(StandardStream, LinesAfterAFullFileAreNeverGluedToAFragment) {
  constexpr int kThreads = 6;
  constexpr int kLinesEach = 100;
  constexpr size_t kLength = 120;
  char path[] = "/tmp/naj-standard-stream-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, O_APPEND), 0);
  auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit limited = previous;
  // Not a multiple of a line's length: the line that reaches it is cut.
  limited.rlim_cur = 100 * kLength + kLength / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

  // Each writer's lines are of one letter: lower case before the last
  // round, upper case in it.
  auto writeLines = [&](char firstLetter) {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        std::string line(kLength - 1, static_cast<char>(firstLetter + t));
        line += '\n';
        for (int n = 0; n < kLinesEach; ++n) writeStandardStream(fd, line);
      });
    }
    for (std::thread& writer : writers) writer.join();
  };
  writeLines('a');  // the file fills up
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
  writeLines('g');  // space again: one of them ends the fragment
  writeLines('A');
  std::signal(SIGXFSZ, previousHandler);
  ::close(fd);

  std::string text;
  int in = ::open(path, O_RDONLY);
  char buffer[4096];
  for (ssize_t got; (got = ::read(in, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(in);
  ::unlink(path);
  size_t wholeBefore = 0;
  size_t wholeLast = 0;
  size_t fragments = 0;
  size_t glued = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.empty() || line.size() > kLength - 1 ||
        line.find_first_not_of(line.front()) != std::string_view::npos) {
      ++glued;
    } else if (line.size() < kLength - 1) {
      ++fragments;
    } else if (line.front() >= 'A' && line.front() <= 'Z') {
      ++wholeLast;
    } else {
      ++wholeBefore;
    }
    start = end + 1;
  }
  EXPECT_EQ(glued, 0u) << "lines that are not one writer's line or the start of one";
  EXPECT_EQ(fragments, 1u);
  EXPECT_GE(wholeBefore, 101u) << "the lines below the limit, and the one that ended the fragment";
  EXPECT_EQ(wholeLast, static_cast<size_t>(kThreads * kLinesEach));
}

}  // namespace
