// The listening socket a service manager hands over: which descriptors are
// taken as the listener, what the refusal of each other kind says, and how
// LISTEN_FDS and LISTEN_PID are read. Every descriptor is a real one.
#include "service/inherited_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_descriptor.h"
#include "support/temp_dir.h"
#include "support/test_sockets.h"

namespace {

using naj::checkListeningSocket;
using naj::inheritedListener;

using naj::FileDescriptor;

// Port 0 lets the kernel choose a free port, so tests can run side by side. Callers get the
// resulting address from boundAddress().
int tcpListener() { return inetSocket(SOCK_STREAM, INADDR_LOOPBACK, 0, true); }

// `text` with each "{name}" replaced by its value.
std::string filledIn(std::string text,
                     const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    std::string placeholder = "{" + name + "}";
    // Each search starts again from the beginning of the text, so a value must not contain its own
    // placeholder, or the loop would not end.
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

TEST(CheckListeningSocket, TakesOnlyAListeningTcpSocketOnTheAddress) {
  TempDir dir;
  struct Case {
    const char* name;
    // Makes the descriptor; returns the address the check asks for.
    std::function<std::string(FileDescriptor&)> make;
    // The error, "" for none; "{fd}" stands for the descriptor's number,
    // "{bound}" for the address it is bound to, "{wanted}" for the one asked for.
    std::string expected;
  };
  // Each row aims at one fault: where the kind or state is wrong and the socket has an internet
  // address, the check asks for that very address, so the address cannot be the reason for the
  // refusal.
  const Case cases[] = {
      {"listening TCP socket on the address",
       [](FileDescriptor& d) {
         d = FileDescriptor(tcpListener());
         return boundAddress(d.get());
       },
       ""},
      {"listening TCP socket on another port",
       [](FileDescriptor& d) {
         d = FileDescriptor(tcpListener());
         // Same host, other port. The kernel's default range for ports it chooses starts far above
         // 1, so the two addresses differ.
         return "127.0.0.1:1";
       },
       "inherited descriptor {fd} listens on {bound}, not {wanted}"},
      {"listening TCP socket on every address, the port asked for",
       [](FileDescriptor& d) {
         d = FileDescriptor(inetSocket(SOCK_STREAM, INADDR_ANY, 0, true));
         std::string bound = boundAddress(d.get());
         return "127.0.0.1" + bound.substr(bound.find(':'));
       },
       "inherited descriptor {fd} listens on {bound}, not {wanted}"},
      {"TCP socket bound to the address, not listening",
       [](FileDescriptor& d) {
         d = FileDescriptor(inetSocket(SOCK_STREAM, INADDR_LOOPBACK, 0, false));
         return boundAddress(d.get());
       },
       "inherited descriptor {fd} is a TCP socket that is not listening"},
      {"UDP socket bound to the address",
       [](FileDescriptor& d) {
         d = FileDescriptor(inetSocket(SOCK_DGRAM, INADDR_LOOPBACK, 0, false));
         return boundAddress(d.get());
       },
       "inherited descriptor {fd} is a datagram socket, not TCP"},
      {"listening Unix stream socket",
       [&dir](FileDescriptor& d) {
         d = FileDescriptor(unixListener(dir.path() + "/listener"));
         // A Unix socket has no host and port, so a well-formed address is enough here. The
         // expected message is about the kind, which therefore has to be tested before the
         // address.
         return "127.0.0.1:50502";
       },
       "inherited descriptor {fd} is a Unix socket, not TCP"},
      {"regular file",
       [&dir](FileDescriptor& d) {
         writeFile(dir.path() + "/file", "x");
         d = FileDescriptor(::open((dir.path() + "/file").c_str(), O_RDONLY | O_CLOEXEC));
         return "127.0.0.1:50502";
       },
       "inherited descriptor {fd} is a regular file, not a socket"},
      {"pipe",
       [](FileDescriptor& d) {
         int ends[2] = {-1, -1};
         // Only the read end is passed on. If pipe2() fails, ends[0] is still -1 and the ASSERT_GE
         // after make() stops the test.
         if (::pipe2(ends, O_CLOEXEC) == 0) ::close(ends[1]);
         d = FileDescriptor(ends[0]);
         return "127.0.0.1:50502";
       },
       "inherited descriptor {fd} is a pipe, not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileDescriptor descriptor;
    std::string wanted = c.make(descriptor);
    ASSERT_GE(descriptor.get(), 0) << std::strerror(errno);
    // boundAddress() is also called for the file and the pipe, which have no address. Its result
    // matters only where the expected text contains "{bound}".
    std::string expected = filledIn(c.expected, {{"fd", std::to_string(descriptor.get())},
                                                 {"bound", boundAddress(descriptor.get())},
                                                 {"wanted", wanted}});
    EXPECT_EQ(checkListeningSocket(descriptor.get(), wanted).message(), expected);
  }
}

TEST(CheckListeningSocket, NamesADescriptorThatIsNotOpen) {
  // Opening and closing a file gives a number that was just valid and is now free, as nothing is
  // opened before the check.
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(checkListeningSocket(fd, "127.0.0.1:50502").message(),
            "inherited descriptor " + std::to_string(fd) + ": bad file descriptor");
}

// What inheritedListener() gave in a child process whose descriptors 3, 4, ...
// are `passed` (nothing else open from 3 on) and whose environment holds the
// given LISTEN_FDS (nullptr: unset) and LISTEN_PID: the child's own process
// id, or its parent's when `forOtherProcess`.
struct Inherited {
  // -2 means no result: inheritedListener() left the number alone or the child failed. It differs
  // from -1, which the tests expect when no listener is taken.
  int fd = -2;
  std::string error;
};

Inherited inheritInChild(const std::vector<int>& passed, const char* listenFds,
                         bool forOtherProcess, const std::string& address) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {};
  // A child is needed because the descriptors must sit at 3 and up, where the test process may
  // have its own, and because LISTEN_PID has to be compared with a real process id.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Out of the way first, so that no passed descriptor is overwritten
    // before it is moved.
    constexpr int kParked = 200;
    // The report pipe moves to 199, just below the parked descriptors. Passed descriptors must
    // have numbers below 199, or parking could overwrite one before it is copied.
    int out = ::dup2(report[1], kParked - 1);
    for (size_t i = 0; i < passed.size(); ++i) ::dup2(passed[i], kParked + static_cast<int>(i));
    // Moves the parked copies down to 3, 4, and so on. The two close_range() calls then leave only
    // 0 to 2, the passed ones and 199: with two passed, 5 to 198 and everything from 200 up are
    // closed.
    for (size_t i = 0; i < passed.size(); ++i) {
      ::dup2(kParked + static_cast<int>(i), 3 + static_cast<int>(i));
    }
    ::close_range(3 + static_cast<unsigned>(passed.size()), kParked - 2, 0);
    ::close_range(kParked, ~0U, 0);
    ::unsetenv("LISTEN_FDNAMES");
    // Set after the fork, since the child's process id is not known earlier and the test process
    // keeps its own environment. With no count both variables are removed, so values inherited
    // from whatever started the tests cannot matter.
    if (listenFds != nullptr) {
      ::setenv("LISTEN_FDS", listenFds, 1);
      ::setenv("LISTEN_PID", std::to_string(forOtherProcess ? ::getppid() : ::getpid()).c_str(), 1);
    } else {
      ::unsetenv("LISTEN_FDS");
      ::unsetenv("LISTEN_PID");
    }
    int fd = -2;
    naj::Error error = inheritedListener(address, &fd);
    std::string text = std::to_string(fd) + "\n" + error.message();
    // The report is the number on the first line and the message after it, "3\n" for a listener
    // taken. _exit() then ends the child without running the exit handlers it copied from the test
    // process.
    ssize_t written = ::write(out, text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  // Reads until every write end is closed: the parent's was closed above, the child's closes when
  // it exits. Reading comes before waitpid(), so the child cannot be stuck on a full pipe while
  // the parent waits for it.
  for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Inherited result;
  size_t lineEnd = text.find('\n');
  // A status of 0 means a normal exit with code 0; a signal or a short write gives another value.
  // The number then stays -2, so the row fails with the child's text in the message.
  if (pid < 0 || status != 0 || lineEnd == std::string::npos) {
    result.error = "the child failed: " + text;
    return result;
  }
  result.fd = std::stoi(text.substr(0, lineEnd));
  result.error = text.substr(lineEnd + 1);
  return result;
}

TEST(InheritedListener, TakesTheOneSocketPassedToThisProcessAndNothingElse) {
  // The test process keeps these descriptors open for all rows; each child works on its own
  // copies.
  FileDescriptor listener(tcpListener());
  FileDescriptor other(tcpListener());
  FileDescriptor datagram(inetSocket(SOCK_DGRAM, INADDR_LOOPBACK, 0, false));
  ASSERT_GE(listener.get(), 0);
  ASSERT_GE(other.get(), 0);
  ASSERT_GE(datagram.get(), 0);
  std::string address = boundAddress(listener.get());
  // The datagram socket is checked against its own address, so that only
  // its kind is wrong.
  std::string datagramAddress = boundAddress(datagram.get());

  struct Case {
    const char* name;
    // Numbers in the test process; in the child the first becomes 3 and the next 4.
    std::vector<int> passed;
    const char* listenFds;
    bool forOtherProcess;
    std::string address;
    int fd;
    std::string error;
  };
  // -1 comes with an empty error when the variables are absent or name another process, and with a
  // message when this process was meant but got something unusable. Two listeners are refused even
  // though the first alone would be taken. With nothing passed and a count of 1, descriptor 3 is
  // closed in the child, hence "bad file descriptor".
  const Case cases[] = {
      {"started by hand", {listener.get()}, nullptr, false, address, -1, ""},
      {"variables meant for another process", {listener.get()}, "1", true, address, -1, ""},
      {"one listening socket", {listener.get()}, "1", false, address, 3, ""},
      {"two listening sockets",
       {listener.get(), other.get()},
       "2",
       false,
       address,
       -1,
       "the service manager passed 2 descriptors, expected one listening socket"},
      {"a datagram socket",
       {datagram.get()},
       "1",
       false,
       datagramAddress,
       -1,
       "inherited descriptor 3 is a datagram socket, not TCP"},
      {"a descriptor that is not open",
       {},
       "1",
       false,
       address,
       -1,
       "LISTEN_FDS from the service manager: bad file descriptor"},
      {"no descriptor count",
       {listener.get()},
       "one",
       false,
       address,
       -1,
       "LISTEN_FDS from the service manager: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inherited inherited = inheritInChild(c.passed, c.listenFds, c.forOtherProcess, c.address);
    EXPECT_EQ(inherited.error, c.error);
    EXPECT_EQ(inherited.fd, c.fd);
  }
}

}  // namespace
