// One fast reader and two bystanders on a server, so that the bystanders'
// waits show how the server shares its time (bench/run runs it with the
// service alone on one core):
//
//   loop_bystanders PORT PATH RANGES LENGTH FILE_SIZE SMALL_PATH SECONDS
//
// The reader asks for PATH on one kept-alive connection again and again and
// reads every answer as fast as it can: the whole file when RANGES is 0,
// else RANGES ranges of LENGTH bytes spread evenly over the FILE_SIZE bytes
// of the file, in one Range header (a multipart answer). Once it has its
// first answer head, for SECONDS seconds, one bystander asks for SMALL_PATH
// on a kept-alive connection of its own, and another on a new connection
// each time ("Connection: close"), each waiting 2 ms between requests. Each
// bystander request is timed from before its send (for the new connection:
// its connect) to the last byte of its answer. With PATH "-" there is no
// reader (RANGES, LENGTH and FILE_SIZE are then ignored): the bystanders
// start at once, beside whatever else the caller has the server do.
//
// Prints one line, "RESULT reader_answers=N reader_bytes=N kept_n=N
// kept_p50_us=N kept_p99_us=N kept_max_us=N new_n=N new_p50_us=N
// new_p99_us=N new_max_us=N", or its failure on standard error (exit 1). Not
// a test: bench/run reads the line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "loop_bystanders: %s%s%s\n", what.c_str(), errno != 0 ? ": " : "",
               errno != 0 ? std::strerror(errno) : "");
  std::exit(1);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) fail("send");
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Reads one answer with a Content-Length from `fd`; `pending` holds what was
// read beyond the previous answer and keeps what is read beyond this one.
// Gives the body's length; fails unless the status is 200 or 206.
std::uint64_t readAnswer(int fd, std::string& pending, std::vector<char>& scratch) {
  size_t headEnd;
  while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail("reading an answer head");
    pending.append(scratch.data(), static_cast<size_t>(got));
  }
  std::string head = pending.substr(0, headEnd + 2);
  pending.erase(0, headEnd + 4);
  if (head.compare(0, 13, "HTTP/1.1 200 ") != 0 && head.compare(0, 13, "HTTP/1.1 206 ") != 0) {
    errno = 0;
    fail("an answer other than 200 or 206: " + head.substr(0, head.find('\r')));
  }
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t field = lower.find("\r\ncontent-length:");
  if (field == std::string::npos) {
    errno = 0;
    fail("an answer without Content-Length");
  }
  std::uint64_t length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
  std::uint64_t left = length;
  size_t taken = static_cast<size_t>(std::min<std::uint64_t>(left, pending.size()));
  pending.erase(0, taken);
  left -= taken;
  while (left > 0) {
    ssize_t got = ::recv(fd, scratch.data(), std::min<std::uint64_t>(scratch.size(), left), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail("reading an answer body");
    left -= static_cast<std::uint64_t>(got);
  }
  return length;
}

// Reads until the server closes; fails unless the answer is a 200 one.
void readUntilClose(int fd, std::vector<char>& scratch) {
  std::string start;
  while (true) {
    ssize_t got = ::recv(fd, scratch.data(), scratch.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail("reading an answer");
    if (got == 0) break;
    if (start.size() < 13) start.append(scratch.data(), static_cast<size_t>(got));
  }
  if (start.compare(0, 13, "HTTP/1.1 200 ") != 0) {
    errno = 0;
    fail("a closing answer other than 200: " + start.substr(0, start.find('\r')));
  }
}

std::string request(const std::string& path, const std::string& extraHeaders) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "\r\n";
}

std::string rangeHeader(long ranges, std::uint64_t length, std::uint64_t fileSize) {
  if (ranges <= 0) return "";
  std::uint64_t stride = fileSize / static_cast<std::uint64_t>(ranges);
  if (stride < length) {
    errno = 0;
    fail("the ranges do not fit into the file side by side");
  }
  std::string header = "Range: bytes=";
  header.reserve(static_cast<size_t>(ranges) * 24 + 16);
  for (long i = 0; i < ranges; ++i) {
    std::uint64_t first = static_cast<std::uint64_t>(i) * stride;
    if (i > 0) header += ',';
    header += std::to_string(first) + "-" + std::to_string(first + length - 1);
  }
  return header + "\r\n";
}

std::int64_t microsecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

// "NAME_n=.. NAME_p50_us=.. NAME_p99_us=.. NAME_max_us=.." of the samples.
std::string figures(const char* name, std::vector<std::int64_t> samples) {
  std::sort(samples.begin(), samples.end());
  auto rank = [&](double share) -> std::int64_t {
    if (samples.empty()) return 0;
    size_t index = static_cast<size_t>(share * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::clamp<size_t>(index, 1, samples.size()) - 1];
  };
  std::string n = name;
  return n + "_n=" + std::to_string(samples.size()) + " " + n +
         "_p50_us=" + std::to_string(rank(0.50)) + " " + n +
         "_p99_us=" + std::to_string(rank(0.99)) + " " + n +
         "_max_us=" + std::to_string(samples.empty() ? 0 : samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: loop_bystanders PORT PATH RANGES LENGTH FILE_SIZE SMALL_PATH SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const long ranges = std::atol(argv[3]);
  const std::uint64_t length = std::strtoull(argv[4], nullptr, 10);
  const std::uint64_t fileSize = std::strtoull(argv[5], nullptr, 10);
  const std::string smallPath = argv[6];
  const int seconds = std::atoi(argv[7]);

  const std::string readerRequest =
      path == "-" ? "" : request(path, rangeHeader(ranges, length, fileSize));
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::uint64_t readerAnswers = 0;
  std::uint64_t readerBytes = 0;
  std::thread reader([&] {
    if (path == "-") {
      started = true;
      return;
    }
    int fd = connectTo(port);
    std::string pending;
    std::vector<char> scratch(1 << 20);
    while (!done) {
      sendAll(fd, readerRequest);
      readerBytes += readAnswer(fd, pending, scratch);
      ++readerAnswers;
      started = true;
    }
    ::close(fd);
  });
  // The reader's first answer shows that it runs; the bystanders start then.
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::int64_t> kept;
  std::vector<std::int64_t> fresh;
  std::thread keptBystander([&] {
    int fd = connectTo(port);
    std::string pending;
    std::vector<char> scratch(64 * 1024);
    const std::string ask = request(smallPath, "");
    while (Clock::now() < end) {
      Clock::time_point start = Clock::now();
      sendAll(fd, ask);
      readAnswer(fd, pending, scratch);
      kept.push_back(microsecondsSince(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });
  std::thread newBystander([&] {
    std::vector<char> scratch(64 * 1024);
    const std::string ask = request(smallPath, "Connection: close\r\n");
    while (Clock::now() < end) {
      Clock::time_point start = Clock::now();
      int fd = connectTo(port);
      sendAll(fd, ask);
      readUntilClose(fd, scratch);
      ::close(fd);
      fresh.push_back(microsecondsSince(start));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  keptBystander.join();
  newBystander.join();
  done = true;
  reader.join();

  std::printf("RESULT reader_answers=%llu reader_bytes=%llu %s %s\n",
              static_cast<unsigned long long>(readerAnswers),
              static_cast<unsigned long long>(readerBytes), figures("kept", kept).c_str(),
              figures("new", fresh).c_str());
  return 0;
}
