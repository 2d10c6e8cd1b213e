// The listening socket handed over by a service manager (socket activation):
// the service serves on it instead of binding, reports readiness as it does
// on its own socket, and a connection made while no process serves waits in
// the socket's queue for the next one. Any other descriptor ends the start.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>

#include "base/file_descriptor.h"
#include "harness.h"
#include "support/test_sockets.h"

namespace e2e {
namespace {

using Messages = std::vector<std::string>;

using naj::FileDescriptor;

TEST_F(ServiceTest, ServesOnTheHandedSocketAndConnectionsWaitForTheNextProcess) {
  FileDescriptor listener(inetSocket(SOCK_STREAM, INADDR_LOOPBACK, kPort, true));
  ASSERT_GE(listener.get(), 0) << std::strerror(errno);

  // Made before any process serves: it waits in the socket's queue.
  Connection early;
  ASSERT_TRUE(early.connected());
  early.send(requestText("GET", "/download/mgrcert"));

  NotifySocket manager;
  ASSERT_TRUE(manager.bound()) << std::strerror(errno);
  {
    Service service(ServiceOptions{.environment = {"NOTIFY_SOCKET=" + manager.path()},
                                   .passed = {listener.get()}});
    ASSERT_TRUE(service.start());
    // Had it bound the address itself, the bind would have failed on the
    // handed socket's port and ended the process.
    std::optional<Answer> answer = early.readAnswer();
    ASSERT_TRUE(answer) << service.processLog();
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.ends_with(kSampleCertificate)) << answer->body;
    EXPECT_EQ(splitLines(manager.next()),
              (Messages{"READY=1",
                        "STATUS=Listening on 127.0.0.1:50502: 0 drivers published, "
                        "the database answered"}));
    EXPECT_EQ(
        service.logMessages(),
        (Messages{"Loading config: /etc/najdb.conf",
                  "Loading drivers from /opt/naj/var/drivers/branded/catalog/", "Read 0 drivers",
                  "Connecting to database: 127.0.0.1", "Connected to database",
                  servingLine(loopsOfAServiceStartedHere()), "Listerning on 127.0.0.1:50502"}));

    service.signal(SIGKILL);
    ASSERT_TRUE(service.waitForExit(killedBy(SIGKILL)));
  }

  // No process serves now, yet the port still takes connections; the next
  // process answers them.
  Connection waiting;
  ASSERT_TRUE(waiting.connected()) << "refused while no process served";
  waiting.send(requestText("GET", "/download/mgrcert"));
  Service next(ServiceOptions{.passed = {listener.get()}});
  ASSERT_TRUE(next.start());
  std::optional<Answer> answer = waiting.readAnswer();
  ASSERT_TRUE(answer) << next.processLog();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(answer->body.ends_with(kSampleCertificate)) << answer->body;
}

TEST_F(ServiceTest, AnyOtherHandedDescriptorEndsTheStartWithTheFatalLine) {
  std::string scratch = uniqueScratchPath("handed");
  makeDirectory(scratch);
  struct Case {
    const char* name;
    // The descriptors to hand over, made for the case.
    std::function<std::vector<int>()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"UDP socket on the address",
       [] { return std::vector<int>{inetSocket(SOCK_DGRAM, INADDR_LOOPBACK, kPort, false)}; },
       "inherited descriptor 3 is a datagram socket, not TCP"},
      {"listening Unix socket",
       [&] { return std::vector<int>{unixListener(scratch + "/listener")}; },
       "inherited descriptor 3 is a Unix socket, not TCP"},
      {"TCP socket bound to the address, not listening",
       [] { return std::vector<int>{inetSocket(SOCK_STREAM, INADDR_LOOPBACK, kPort, false)}; },
       "inherited descriptor 3 is a TCP socket that is not listening"},
      {"TCP socket listening on another port",
       [] { return std::vector<int>{inetSocket(SOCK_STREAM, INADDR_LOOPBACK, kPort + 1, true)}; },
       "inherited descriptor 3 listens on 127.0.0.1:50503, not 127.0.0.1:50502"},
      {"regular file",
       [&] {
         writeFile(scratch + "/file", "x");
         return std::vector<int>{::open((scratch + "/file").c_str(), O_RDONLY | O_CLOEXEC)};
       },
       "inherited descriptor 3 is a regular file, not a socket"},
      {"two listening sockets",
       [] {
         return std::vector<int>{inetSocket(SOCK_STREAM, INADDR_LOOPBACK, kPort, true),
                                 inetSocket(SOCK_STREAM, INADDR_LOOPBACK, kPort + 1, true)};
       },
       "the service manager passed 2 descriptors, expected one listening socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    removeFile(scratch + "/listener");
    std::vector<int> passed = c.make();
    std::vector<FileDescriptor> owned;
    for (int fd : passed) owned.emplace_back(fd);
    for (int fd : passed) ASSERT_GE(fd, 0) << std::strerror(errno);
    Service service(ServiceOptions{.passed = passed});
    service.launch();
    EXPECT_TRUE(service.waitForExit(exitedWith(1)));
    Messages messages = service.logMessages();
    ASSERT_GE(messages.size(), 2u) << service.processLog();
    EXPECT_EQ(messages[messages.size() - 2], "Listerning on 127.0.0.1:50502");
    EXPECT_EQ(messages.back(), std::string("Failed to listen at 127.0.0.1:50502: ") + c.reason);
  }
}

}  // namespace
}  // namespace e2e
