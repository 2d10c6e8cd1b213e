// Holds many connections open to a server so that the server's resident
// memory and threads can be read while they wait (bench/run does):
//
//   idle_connections PORT PATH COUNT [--half-heads]
//
// Opens COUNT connections to 127.0.0.1:PORT. Each sends "GET PATH" and reads
// its whole answer (which must carry a Content-Length) and then stays idle,
// kept alive; with --half-heads each sends only the start of a request head
// and stalls. Then prints "ready COUNT" and waits until it is killed. Not a
// test: it prints nothing but that line and its failures. Raises its soft
// descriptor limit to the hard one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "idle_connections: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    fail("connect");
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    fail("send");
  }
}

// Reads one answer: the head, then as many body bytes as its Content-Length.
void readAnswer(int fd) {
  std::string answer;
  char chunk[16384];
  size_t headEnd = std::string::npos;
  size_t total = 0;
  while (headEnd == std::string::npos || answer.size() < total) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) fail("reading an answer");
    answer.append(chunk, static_cast<size_t>(got));
    if (headEnd == std::string::npos && (headEnd = answer.find("\r\n\r\n")) != std::string::npos) {
      size_t at = answer.find("\r\nContent-Length: ");
      if (at == std::string::npos || at > headEnd) fail("an answer without Content-Length");
      total = headEnd + 4 + std::strtoul(answer.c_str() + at + 18, nullptr, 10);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc == 5 && std::strcmp(argv[4], "--half-heads") != 0) || argc > 5) {
    std::fprintf(stderr, "usage: idle_connections PORT PATH COUNT [--half-heads]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string path = argv[2];
  long count = std::atol(argv[3]);
  bool halfHeads = argc == 5;

  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string halfHead = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: st";
  std::vector<int> connections;
  connections.reserve(static_cast<size_t>(count));
  for (long i = 0; i < count; ++i) {
    int fd = connectTo(port);
    connections.push_back(fd);
    if (halfHeads) {
      sendAll(fd, halfHead);
    } else {
      sendAll(fd, request);
      readAnswer(fd);
    }
  }
  std::printf("ready %ld\n", count);
  std::fflush(stdout);
  while (true) ::pause();
}
