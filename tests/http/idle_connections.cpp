// Measures the resident memory of a serving process with many idle keep-alive
// connections: idle_connections [COUNT...] (default 1000 10000). Each
// connection is opened, answers one request and then stays idle. Not a test:
// it prints numbers for the operator. Needs a descriptor limit above the
// largest count (it raises its soft limit to the hard one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace {

// "VmRSS" and "Threads" lines of /proc/PID/status, in KiB and threads.
void readStatus(pid_t pid, long& rssKiB, long& threads) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  rssKiB = threads = -1;
  while (status >> key) {
    if (key == "VmRSS:") status >> rssKiB;
    if (key == "Threads:") status >> threads;
    status.ignore(1 << 20, '\n');
  }
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// One request and its whole (small, sized) answer.
void oneRequest(int fd) {
  static const char kRequest[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  if (::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) < 0) std::exit(1);
  std::string answer;
  char chunk[4096];
  while (answer.find("\r\n\r\nok") == std::string::npos) {
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) std::exit(1);
    answer.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atol(argv[i]));
  if (counts.empty()) counts = {1000, 10000};

  struct rlimit limit {};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  for (long count : counts) {
    int listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd, 4096);
    socklen_t length = sizeof address;
    ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    pid_t server = ::fork();
    if (server == 0) {
      serve(listenFd, [](ResponseWriter& w, Request&) { w.write("ok"); });
      ::_exit(1);
    }
    ::close(listenFd);

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long baseRss, baseThreads;
    readStatus(server, baseRss, baseThreads);

    std::vector<int> clients;
    clients.reserve(static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) {
      clients.push_back(connectTo(port));
      oneRequest(clients.back());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long rss, threads;
    readStatus(server, rss, threads);
    std::printf(
        "%ld idle connections: resident %ld KiB (%.1f MiB), %ld threads; before: %ld KiB; "
        "%.1f KiB per connection\n",
        count, rss, rss / 1024.0, threads, baseRss,
        static_cast<double>(rss - baseRss) / static_cast<double>(count));
    std::fflush(stdout);

    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    for (int fd : clients) ::close(fd);
  }
  return 0;
}
