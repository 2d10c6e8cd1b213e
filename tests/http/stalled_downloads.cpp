// Starts many downloads from a server and stops reading each one early, so
// that the server's threads, resident memory and latency can be read while
// they hang (bench/run does):
//
//   stalled_downloads PORT PATH COUNT READ_BYTES RECEIVE_BUFFER
//
// Opens COUNT connections to 127.0.0.1:PORT, one after the other. Each sets
// SO_RCVBUF to RECEIVE_BUFFER bytes before it connects (so the window it
// offers stays that small from the handshake on), sends "GET PATH", reads
// READ_BYTES bytes of the answer (head included; it must start with a 200
// status) and then reads no more, keeping the connection open. What the
// server still wants to send then waits in the kernel: at most the client's
// small receive buffer and the server socket's send buffer. Prints
// "ready COUNT" and waits until it is killed. Not a test: it prints nothing
// but that line and its failures. Raises its soft descriptor limit to the
// hard one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "stalled_downloads: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int connectTo(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  // Only a buffer set before the handshake bounds the window scale offered.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
    fail("SO_RCVBUF");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  return fd;
}

// Reads `count` bytes of the answer and checks that it is a 200 one.
void readStart(int fd, size_t count) {
  std::string start;
  char chunk[4096];
  while (start.size() < count) {
    ssize_t got = ::recv(fd, chunk, std::min(sizeof chunk, count - start.size()), 0);
    if (got <= 0) fail("reading the start of an answer");
    start.append(chunk, static_cast<size_t>(got));
  }
  if (start.compare(0, 13, "HTTP/1.1 200 ") != 0) {
    errno = 0;
    fail("an answer other than 200: " + start.substr(0, start.find('\r')));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: stalled_downloads PORT PATH COUNT READ_BYTES RECEIVE_BUFFER\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string path = argv[2];
  long count = std::atol(argv[3]);
  size_t readBytes = std::strtoul(argv[4], nullptr, 10);
  int receiveBuffer = std::atoi(argv[5]);

  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<int> connections;
  connections.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    int fd = connectTo(port, receiveBuffer);
    connections.push_back(fd);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      fail("send");
    }
    readStart(fd, readBytes);
  }
  std::printf("ready %ld\n", count);
  std::fflush(stdout);
  while (true) ::pause();
}
