#include "base/standard_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace naj;

// The descriptor the cases write to: one that no other test uses.
constexpr int kStream = 13;

std::string line(char letter, size_t length) { return std::string(length - 1, letter) + '\n'; }

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDONLY);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A file size limit cuts a write short at the limit and fails the next one
// (EFBIG), as a disk that fills up does (ENOSPC): the fragment is left in the
// file. Raising the limit again is the space coming back. The next text may
// be a line of ordinary size or one longer than a pipe's atomic write.
TEST(StandardStream, ALineCutShortByAFullFileStaysALineOfItsOwn) {
  for (size_t nextLength : {size_t{100}, size_t{3 * PIPE_BUF}}) {
    SCOPED_TRACE(nextLength);
    char path[] = "/tmp/naj-standard-stream-XXXXXX";
    int made = ::mkstemp(path);
    ASSERT_GE(made, 0);
    ASSERT_EQ(::dup2(made, kStream), kStream);
    ::close(made);
    ASSERT_EQ(::fcntl(kStream, F_SETFL, O_APPEND), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);

    rlimit limited = previous;
    limited.rlim_cur = 150;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    writeStandardStream(kStream, line('a', 100));
    writeStandardStream(kStream, line('b', 100));  // only 50 bytes fit
    writeStandardStream(kStream, line('c', 100));  // nothing fits
    writeStandardStream(kStream, line('c', nextLength));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous), 0);
    writeStandardStream(kStream, line('d', nextLength));
    writeStandardStream(kStream, line('e', 100));

    std::signal(SIGXFSZ, previousHandler);
    ::close(kStream);
    EXPECT_EQ(linesOf(path),
              (std::vector<std::string>{std::string(99, 'a'), std::string(50, 'b'),
                                        std::string(nextLength - 1, 'd'), std::string(99, 'e')}));
    ::unlink(path);
  }
}

// A write that fails whole (/dev/full takes nothing) leaves nothing to end:
// the next line on that descriptor comes without a line feed before it.
TEST(StandardStream, ALineThatFailsWholeLeavesNoEmptyLine) {
  int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  ASSERT_EQ(::dup2(full, kStream), kStream);
  ::close(full);
  writeStandardStream(kStream, line('a', 100));

  char path[] = "/tmp/naj-standard-stream-XXXXXX";
  int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ASSERT_EQ(::dup2(made, kStream), kStream);
  ::close(made);
  writeStandardStream(kStream, line('b', 100));
  ::close(kStream);
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{std::string(99, 'b')}));
  ::unlink(path);
}

}  // namespace
