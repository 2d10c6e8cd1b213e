// CancelRequests from an event loop: against the real server, through a front
// that passes TLS only, and against servers that never finish their part.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/file_descriptor.h"
#include "database/cancel_request.h"
#include "database/connector.h"
#include "runtime/event_loop.h"
#include "runtime/own_loop.h"
#include "runtime/wait_limit.h"
#include "support/postgres/postgres_server.h"
#include "support/test_sockets.h"

namespace {

using namespace naj;

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;

// Ends a wait that the code under test should have ended long before; a test
// that reaches it fails.
constexpr std::chrono::seconds kSafetyStop{30};
const CancelLimits kShortLimits{milliseconds(200), milliseconds(200)};

// The packets as the server expects them, spelt out byte by byte.
const std::string kTlsRequest("\x00\x00\x00\x08\x04\xd2\x16\x2f", 8);
const std::uint32_t kFakePid = 0x01020304;
const std::uint32_t kFakeKey = 0x89abcdef;
const std::string kFakeCancelRequest(
    "\x00\x00\x00\x10\x04\xd2\x16\x2e\x01\x02\x03\x04\x89\xab\xcd\xef", 16);
const char kNoClose[] = "the server did not close the connection in time";

size_t entriesIn(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// Sends the cancel for `target` from a new loop of this thread and runs the
// loop until `done` is called; what it was called with, or nullopt when it
// never was.
std::optional<Error> cancelOnLoop(const CancelTarget& target, CancelLimits limits = {}) {
  std::unique_ptr<EventLoop> loop;
  if (Error error = EventLoop::create(&loop)) {
    ADD_FAILURE() << error.message();
    return std::nullopt;
  }
  std::optional<Error> outcome;
  sendCancelRequest(*loop, target, limits, [&](Error error) { outcome = std::move(error); });
  const auto stop = steady_clock::now() + kSafetyStop;
  while (!outcome && steady_clock::now() < stop) loop->runOnce(milliseconds(100));
  return outcome;
}

// --- Connections to the test server --------------------------------------

const DatabaseConfig kOverTcp{"naj_scram", "scram-secret", "127.0.0.1", "naj"};

DatabaseConfig overUnixSocket() {
  return {"naj_scram", "scram-secret", testServer()->socketDir(), "naj"};
}

// The settings of a connection with `config` and `environment` as the only
// variables set; files are looked up for real.
ConnectionSettings settingsFor(const DatabaseConfig& config, Environment environment) {
  environment["PGPORT"] = std::to_string(testServer()->port());
  SettingsSources sources = processSettingsSources();
  sources.getEnv = [environment](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  };
  sources.homeDir.clear();
  ConnectionSettings settings;
  Error error = resolveConnectionSettings(config, sources, &settings);
  EXPECT_FALSE(error) << error.message();
  return settings;
}

Connection connectWith(const ConnectionSettings& settings) {
  Connection conn;
  Error error = runOnOwnLoop([&] { return establishConnection(settings, std::nullopt, &conn); });
  EXPECT_FALSE(error) << error.message();
  return conn;
}

// Waits with poll(2) for `events` on `fd` until `until`: whether they came.
bool socketReadyBy(int fd, short events, SteadyTime until) {
  struct pollfd entry {};
  entry.fd = fd;
  entry.events = events;
  auto left = std::chrono::ceil<milliseconds>(until - steady_clock::now()).count();
  return ::poll(&entry, 1, left < 0 ? 0 : static_cast<int>(left)) > 0;
}

bool isSleeping(PGconn* conn) {
  return testServer()->queryValue("select count(*) from pg_stat_activity where pid = " +
                                  std::to_string(PQbackendPID(conn)) +
                                  " and wait_event = 'PgSleep'") == "1";
}

// Starts a long statement on `conn` and returns once the server runs it (a
// cancel that comes earlier finds nothing to cancel).
void startSleeping(PGconn* conn) {
  ASSERT_EQ(PQsendQuery(conn, "select pg_sleep(30)"), 1) << PQerrorMessage(conn);
  while (PQflush(conn) == 1)
    socketReadyBy(PQsocket(conn), POLLOUT, steady_clock::now() + kSafetyStop);
  const auto stop = steady_clock::now() + kSafetyStop;
  while (!isSleeping(conn)) {
    ASSERT_LT(steady_clock::now(), stop) << "the statement never started";
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// How the statement running on `conn` ends: its SQLSTATE, "no error", or
// "still running" when it has not ended by the safety stop.
std::string endOfStatement(PGconn* conn) {
  const auto stop = steady_clock::now() + kSafetyStop;
  std::string end = "no error";
  bool first = true;
  for (;;) {
    while (PQisBusy(conn)) {
      if (!socketReadyBy(PQsocket(conn), POLLIN, stop)) return "still running";
      if (!PQconsumeInput(conn)) break;
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) return end;
    if (first && PQresultStatus(result) == PGRES_FATAL_ERROR) {
      const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
      end = state != nullptr ? state : "an error without SQLSTATE";
    }
    first = false;
    PQclear(result);
  }
}

// --- Small socket helpers for the fake servers ----------------------------

bool sendAllBlocking(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// Up to `length` bytes, fewer when the peer closes or goes quiet for long.
std::string receiveUpTo(int fd, size_t length) {
  std::string got(length, '\0');
  size_t have = 0;
  while (have < length) {
    ssize_t n = ::recv(fd, got.data() + have, length - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  got.resize(have);
  return got;
}

// Accepts a connection on `listener` unless `stop` becomes readable first;
// the connection's reads give up after the safety stop.
FileDescriptor acceptUnlessStopped(int listener, int stop) {
  pollfd entries[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
  while (::poll(entries, 2, -1) < 0 && errno == EINTR) {
  }
  if (entries[1].revents != 0) return FileDescriptor();
  FileDescriptor conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  timeval limit{kSafetyStop.count(), 0};
  ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return conn;
}

void waitForStop(int stop) {
  pollfd entry{stop, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

void blockSigpipeOnThisThread() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
}

sockaddr_in loopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int boundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A thread that serves a listener of its own on the loopback until stopped.
class ServerThread {
 public:
  ServerThread() : stop_(::eventfd(0, EFD_CLOEXEC)) {}
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Ends the thread and waits for it; what it recorded may be read after.
  void stop() {
    if (!thread_.joinable()) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }

  int stopFd() const { return stop_.get(); }

  template <typename Serve>
  void start(Serve serve) {
    thread_ = std::thread([serve = std::move(serve)] {
      blockSigpipeOnThisThread();
      serve();
    });
  }

 private:
  FileDescriptor stop_;
  std::thread thread_;
};

// --- The front that passes TLS only ---------------------------------------

// Stands in front of the test server and passes a connection on only when
// it begins with the TLS request; any other it closes. Counts both.
class TlsOnlyFront {
 public:
  TlsOnlyFront() : listener_(inetSocket(SOCK_STREAM, INADDR_LOOPBACK, 0, true)) {
    thread_.start([this] { serve(); });
  }

  // Where a cancel must go to pass through the front.
  void redirect(CancelTarget& target) const {
    sockaddr_in address = loopbackAddress(boundPort(listener_.get()));
    target.address = {};
    std::memcpy(&target.address, &address, sizeof address);
    target.addressLength = sizeof address;
  }

  std::atomic<int> passed{0};
  std::atomic<int> refused{0};

 private:
  void serve() {
    for (;;) {
      FileDescriptor client = acceptUnlessStopped(listener_.get(), thread_.stopFd());
      if (!client.isOpen()) return;
      std::string start = receiveUpTo(client.get(), kTlsRequest.size());
      if (start != kTlsRequest) {
        ++refused;
        continue;
      }
      FileDescriptor server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address = loopbackAddress(testServer()->port());
      if (::connect(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          !sendAllBlocking(server.get(), start.data(), start.size())) {
        continue;
      }
      ++passed;
      relay(client.get(), server.get());
    }
  }

  // Copies both ways until either side closes (or the front is stopped).
  void relay(int client, int server) {
    char buffer[4096];
    for (;;) {
      pollfd entries[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {thread_.stopFd(), POLLIN, 0}};
      if (::poll(entries, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[2].revents != 0) return;
      for (int side = 0; side < 2; ++side) {
        if (entries[side].revents == 0) continue;
        ssize_t got = ::recv(entries[side].fd, buffer, sizeof buffer, 0);
        if (got <= 0 || !sendAllBlocking(entries[1 - side].fd, buffer, static_cast<size_t>(got))) {
          return;
        }
      }
    }
  }

  FileDescriptor listener_;
  ServerThread thread_;  // last: stopped before the listener closes
};

// --- Servers that never finish their part ---------------------------------

enum class Peer {
  kAcceptQueueFull,  // the connect never completes
  kNeverReads,       // connected, but nothing is ever read or answered
  kClosesAtOnce,     // reads the TLS request and closes
  kRefusesTls,       // answers the TLS request with 'N'
  kSilentAfterYes,   // answers 'S', then never says anything more
  kTls,              // TLS as the server does it; takes the request, never closes
};

class FakeServer {
 public:
  explicit FakeServer(Peer peer) : listener_(inetSocket(SOCK_STREAM, INADDR_LOOPBACK, 0, false)) {
    if (peer == Peer::kAcceptQueueFull) {
      // Loopback takes one connection more than the backlog into the accept
      // queue; connects beyond it see their handshake dropped and retried.
      ::listen(listener_.get(), 0);
      filler_ = FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address = loopbackAddress(boundPort(listener_.get()));
      EXPECT_EQ(::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      return;
    }
    ::listen(listener_.get(), 16);
    if (peer == Peer::kNeverReads) return;
    thread_.start([this, peer] { serve(peer); });
  }

  // A target at this server with the fake backend's key.
  CancelTarget target(bool tls) const {
    CancelTarget target;
    sockaddr_in address = loopbackAddress(boundPort(listener_.get()));
    std::memcpy(&target.address, &address, sizeof address);
    target.addressLength = sizeof address;
    target.backendPid = kFakePid;
    target.backendKey = kFakeKey;
    target.tls = tls;
    return target;
  }

  void stop() { thread_.stop(); }

  // What the kTls server took inside TLS; valid after stop().
  std::string request;
  bool clientCertificate = false;

 private:
  void serve(Peer peer) {
    FileDescriptor conn = acceptUnlessStopped(listener_.get(), thread_.stopFd());
    if (!conn.isOpen()) return;
    if (receiveUpTo(conn.get(), kTlsRequest.size()) != kTlsRequest) return;
    if (peer == Peer::kClosesAtOnce) return;
    if (!sendAllBlocking(conn.get(), peer == Peer::kRefusesTls ? "N" : "S", 1)) return;
    if (peer == Peer::kTls) serveTls(conn.get());
    waitForStop(thread_.stopFd());
  }

  void serveTls(int fd) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                              SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_use_certificate_file(context.get(), testServer()->serverCertFile().c_str(),
                                           SSL_FILETYPE_PEM),
              1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), testServer()->serverKeyFile().c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    // Asks for a client certificate and takes whatever comes, to see whether
    // one was presented.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) return;
    clientCertificate = SSL_get0_peer_certificate(ssl.get()) != nullptr;
    char taken[16];
    size_t have = 0;
    while (have < sizeof taken) {
      int n = SSL_read(ssl.get(), taken + have, static_cast<int>(sizeof taken - have));
      if (n <= 0) break;
      have += static_cast<size_t>(n);
    }
    request.assign(taken, have);
  }

  FileDescriptor listener_;
  FileDescriptor filler_;
  ServerThread thread_;  // last: stopped before the descriptors close
};

// --- Tests -----------------------------------------------------------------

// This libpq's PGcancel passes the guard of libpq_cancel_key.h (its unit
// test shows what fails it); the cancels below show that the key is right.
TEST(CancelTargetOf, CopiesWhereTheConnectionWentAndItsTlsFiles) {
  REQUIRE_POSTGRES();
  const std::string rootCert = testServer()->serverCertFile();
  const Environment clientFiles{{"PGSSLCERT", "/nonexistent/client.crt"},
                                {"PGSSLKEY", "/nonexistent/client.key"}};
  Environment verified = clientFiles;
  verified["PGSSLROOTCERT"] = rootCert;
  struct Case {
    const char* name;
    DatabaseConfig config;
    Environment environment;
    int family;
    bool tls;
    std::string rootCertFile, certFile, keyFile;
  };
  const Case cases[] = {
      {"TLS, chain verified", kOverTcp, verified, AF_INET, true, rootCert,
       "/nonexistent/client.crt", "/nonexistent/client.key"},
      {"TLS, not verified, no client files", kOverTcp, {}, AF_INET, true, "", "", ""},
      {"Unix socket", overUnixSocket(), verified, AF_UNIX, false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionSettings settings = settingsFor(c.config, c.environment);
    Connection conn = connectWith(settings);
    ASSERT_TRUE(conn);
    std::optional<CancelTarget> target = cancelTargetOf(conn.get(), settings);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->backendPid, static_cast<std::uint32_t>(PQbackendPID(conn.get())));
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->rootCertFile, c.rootCertFile);
    EXPECT_EQ(target->certFile, c.certFile);
    EXPECT_EQ(target->keyFile, c.keyFile);
    ASSERT_EQ(target->address.ss_family, c.family);
    if (c.family == AF_INET) {
      sockaddr_in address{};
      std::memcpy(&address, &target->address, sizeof address);
      EXPECT_EQ(target->addressLength, sizeof address);
      EXPECT_EQ(ntohs(address.sin_port), testServer()->port());
      EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
    } else {
      sockaddr_un address{};
      std::memcpy(&address, &target->address, sizeof address);
      EXPECT_EQ(std::string(address.sun_path),
                testServer()->socketDir() + "/.s.PGSQL." + std::to_string(testServer()->port()));
    }
  }
}

TEST(SendCancelRequest, CancelsTheRunningStatement) {
  REQUIRE_POSTGRES();
  struct Case {
    const char* name;
    DatabaseConfig config;
    Environment environment;
  };
  const Case cases[] = {
      {"TLS, chain verified", kOverTcp, {{"PGSSLROOTCERT", testServer()->serverCertFile()}}},
      {"TLS, not verified", kOverTcp, {}},
      {"Unix socket", overUnixSocket(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectionSettings settings = settingsFor(c.config, c.environment);
    Connection conn = connectWith(settings);
    ASSERT_TRUE(conn);
    startSleeping(conn.get());
    std::optional<CancelTarget> target = cancelTargetOf(conn.get(), settings);
    ASSERT_TRUE(target);
    std::optional<Error> outcome = cancelOnLoop(*target);
    ASSERT_TRUE(outcome) << "done was never called";
    EXPECT_FALSE(*outcome) << outcome->message();
    EXPECT_EQ(endOfStatement(conn.get()), "57014");
  }
}

TEST(SendCancelRequest, GoesInsideTlsWhenTheConnectionUsedIt) {
  REQUIRE_POSTGRES();
  struct Case {
    bool tls;
    int passed, refused;
    bool cancelled;
  };
  const Case cases[] = {
      {true, 1, 0, true},
      {false, 0, 1, false},
  };
  const ConnectionSettings settings = settingsFor(kOverTcp, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls ? "inside TLS" : "in the clear");
    Connection conn = connectWith(settings);
    ASSERT_TRUE(conn);
    startSleeping(conn.get());
    std::optional<CancelTarget> direct = cancelTargetOf(conn.get(), settings);
    ASSERT_TRUE(direct);
    ASSERT_TRUE(direct->tls);
    CancelTarget throughFront = *direct;
    throughFront.tls = c.tls;
    TlsOnlyFront front;
    front.redirect(throughFront);
    std::optional<Error> outcome = cancelOnLoop(throughFront);
    ASSERT_TRUE(outcome) << "done was never called";
    EXPECT_EQ(front.passed, c.passed);
    EXPECT_EQ(front.refused, c.refused);
    if (c.cancelled) {
      EXPECT_FALSE(*outcome) << outcome->message();
    } else {
      // Nothing reached the server: the statement still runs, and the
      // request straight to the server ends it.
      EXPECT_TRUE(isSleeping(conn.get()));
      std::optional<Error> second = cancelOnLoop(*direct);
      ASSERT_TRUE(second) << "done was never called";
      EXPECT_FALSE(*second) << second->message();
    }
    EXPECT_EQ(endOfStatement(conn.get()), "57014");
  }
}

TEST(SendCancelRequest, GivesUpOnServersThatNeverFinishAndLeavesNothingBehind) {
  REQUIRE_POSTGRES();  // the fake TLS server uses the test server's certificate
  enum class Root { kNone, kServer, kOther };
  struct Case {
    const char* name;
    Peer peer;
    bool tls;
    Root root;
    bool clientCert;
    std::string error;
    std::string request;  // what the kTls server takes inside TLS
  };
  const Case cases[] = {
      {"connect never completes", Peer::kAcceptQueueFull, true, Root::kNone, false,
       "connect: timed out", ""},
      {"TLS request never answered", Peer::kNeverReads, true, Root::kNone, false,
       "TLS request: no answer in time", ""},
      {"request in the clear taken, never closed", Peer::kNeverReads, false, Root::kNone, false,
       kNoClose, ""},
      {"closed instead of answering", Peer::kClosesAtOnce, true, Root::kNone, false,
       "TLS request: the server closed the connection", ""},
      {"TLS refused", Peer::kRefusesTls, true, Root::kNone, false,
       "TLS request: the server refused TLS", ""},
      {"handshake never answered", Peer::kSilentAfterYes, true, Root::kNone, false,
       "TLS handshake: timed out", ""},
      {"TLS request taken, never closed", Peer::kTls, true, Root::kNone, false, kNoClose,
       kFakeCancelRequest},
      {"chain verified, request taken, never closed", Peer::kTls, true, Root::kServer, false,
       kNoClose, kFakeCancelRequest},
      {"client certificate presented", Peer::kTls, true, Root::kNone, true, kNoClose,
       kFakeCancelRequest},
      {"chain not trusted", Peer::kTls, true, Root::kOther, false,
       "TLS handshake: certificate verify failed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t threads = entriesIn("/proc/self/task");
    const size_t descriptors = entriesIn("/proc/self/fd");
    std::optional<Error> outcome;
    {
      FakeServer server(c.peer);
      CancelTarget target = server.target(c.tls);
      if (c.root != Root::kNone) {
        target.rootCertFile = c.root == Root::kServer ? testServer()->serverCertFile()
                                                      : testServer()->otherAuthorityFile();
      }
      // A client certificate whose file does not exist is not presented.
      target.certFile = c.clientCert ? testServer()->otherAuthorityFile() : "/nonexistent.crt";
      target.keyFile = c.clientCert ? testServer()->otherAuthorityKeyFile() : "/nonexistent.key";
      outcome = cancelOnLoop(target, kShortLimits);
      server.stop();
      EXPECT_EQ(server.request, c.request);
      EXPECT_EQ(server.clientCertificate, c.clientCert);
    }
    ASSERT_TRUE(outcome) << "done was never called";
    EXPECT_EQ(outcome->message(), c.error);
    EXPECT_EQ(entriesIn("/proc/self/task"), threads);
    EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
  }
}

TEST(SendCancelRequest, ALoopThatStopsTakesTheRequestWithIt) {
  const size_t descriptors = entriesIn("/proc/self/fd");
  bool called = false;
  {
    FakeServer server(Peer::kNeverReads);
    std::unique_ptr<EventLoop> loop;
    ASSERT_FALSE(EventLoop::create(&loop));
    sendCancelRequest(*loop, server.target(true), {}, [&](Error) { called = true; });
    loop.reset();
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(entriesIn("/proc/self/fd"), descriptors);
}

}  // namespace
