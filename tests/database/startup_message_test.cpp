// What a new connection says in its start-up message, as a server reads it.
// A fake server on a Unix socket takes the message, keeps its parameters and
// refuses the login; the connection is made by the service's own code, from
// the process environment as the service's entry prepares it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/scoped_env.h"
#include "../support/temp_dir.h"
#include "../support/test_sockets.h"
#include "base/file_descriptor.h"
#include "database/connection_settings.h"
#include "database/connector.h"
#include "database/libpq_environment.h"
#include "runtime/own_loop.h"

namespace {

using namespace naj;
using Parameters = std::map<std::string, std::string>;

constexpr std::uint32_t kProtocol30 = 196608;  // 3.0
constexpr char kRefusal[] = "fake server: start-up message taken";
// Far beyond what a connect on a Unix socket takes; only a fault reaches it.
constexpr std::chrono::seconds kSafetyStop{10};

// Reads exactly `length` bytes; false when the peer closes or stays silent.
bool readExactly(int fd, char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::recv(fd, data, length, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// An ErrorResponse with severity FATAL and `message`.
std::string errorResponse(const std::string& message) {
  std::string fields = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C28000" + '\0' + "M" +
                       message + '\0' + '\0';
  std::uint32_t length = htonl(static_cast<std::uint32_t>(4 + fields.size()));
  std::string out = "E";
  out.append(reinterpret_cast<const char*>(&length), 4);
  return out + fields;
}

// Listens on the socket file of port 5432 in a folder of its own, takes one
// connection's start-up message and answers it with a FATAL error.
class StartupRecorder {
 public:
  StartupRecorder() : listener_(unixListener(dir_.path(".s.PGSQL.5432"))) {
    thread_ = std::thread([this] { serve(); });
  }
  ~StartupRecorder() { finish(); }
  StartupRecorder(const StartupRecorder&) = delete;
  StartupRecorder& operator=(const StartupRecorder&) = delete;

  const std::string& socketDir() const { return dir_.path(); }

  // Waits for the server's end; then what it read is valid.
  void finish() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t protocol = 0;
  std::optional<Parameters> parameters;  // absent when no whole message came

 private:
  void serve() {
    pollfd entry{listener_.get(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kSafetyStop.count() * 1000)) != 1) return;
    FileDescriptor conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval limit{kSafetyStop.count(), 0};
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint32_t length = 0;
    if (!readExactly(conn.get(), reinterpret_cast<char*>(&length), 4)) return;
    length = ntohl(length);
    if (length < 8 || length > 10000) return;
    std::string body(length - 4, '\0');
    if (!readExactly(conn.get(), body.data(), body.size())) return;
    std::memcpy(&protocol, body.data(), 4);
    protocol = ntohl(protocol);
    // Name and value pairs, each text ending in a zero byte; one more ends
    // the list.
    Parameters read;
    size_t at = 4;
    for (;;) {
      size_t nameEnd = body.find('\0', at);
      if (nameEnd == std::string::npos) return;
      if (nameEnd == at) break;
      size_t valueEnd = body.find('\0', nameEnd + 1);
      if (valueEnd == std::string::npos) return;
      read[body.substr(at, nameEnd - at)] = body.substr(nameEnd + 1, valueEnd - nameEnd - 1);
      at = valueEnd + 1;
    }
    parameters = std::move(read);
    std::string refusal = errorResponse(kRefusal);
    [[maybe_unused]] ssize_t sent =
        ::send(conn.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL);
  }

  TempDir dir_;
  FileDescriptor listener_;
  std::thread thread_;  // last: joined before the listener closes
};

// The PostgreSQL variables that change the start-up message, each set to the
// case's value or unset, for the case's lifetime. Set only between connects:
// libpq reads them on the connecting thread.
class CaseEnvironment {
 public:
  explicit CaseEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : {"PGDATESTYLE", "PGTZ", "PGGEQO", "PGOPTIONS", "PGAPPNAME",
                             "PGCLIENTENCODING", "PGPORT", "PGCONNECT_TIMEOUT"}) {
      auto found = values.find(name);
      saved_.push_back(std::make_unique<ScopedEnv>(
          name, found == values.end() ? nullptr : found->second.c_str()));
    }
    // What the service's entry does before its threads start.
    prepareLibpqEnvironment();
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> saved_;
};

// The start-up parameters of one connection made with the service's code to
// the recorder; fails the test when the exchange did not go as far as the
// recorder's refusal.
std::optional<Parameters> startupParameters(const std::map<std::string, std::string>& env) {
  CaseEnvironment environment(env);
  StartupRecorder server;
  ConnectionSettings settings;
  Error error = resolveConnectionSettings({"naj", "secret", server.socketDir(), "najdb"},
                                          processSettingsSources(), &settings);
  if (error) {
    ADD_FAILURE() << error.message();
    return std::nullopt;
  }
  Connection conn;
  error = runOnOwnLoop([&] {
    return establishConnection(settings, std::chrono::steady_clock::now() + kSafetyStop, &conn);
  });
  server.finish();
  EXPECT_NE(error.message().find(kRefusal), std::string::npos) << error.message();
  EXPECT_EQ(server.protocol, kProtocol30);
  return server.parameters;
}

TEST(StartupMessage, CarriesTheSessionSettingsAsParametersOfTheirOwn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    Parameters expected;  // the whole message
  };
  const Parameters fixed = {{"user", "naj"},
                            {"database", "najdb"},
                            {"client_encoding", "UTF8"},
                            {"datestyle", "ISO, MDY"}};
  auto with = [&fixed](Parameters more) {
    more.insert(fixed.begin(), fixed.end());
    return more;
  };
  const Case cases[] = {
      // No options parameter at all, and no extra_float_digits.
      {"no variable", {}, fixed},
      {"PGOPTIONS",
       {{"PGOPTIONS", "-c search_path=naj"}},
       with({{"options", "-c search_path=naj"}})},
      {"empty PGOPTIONS", {{"PGOPTIONS", ""}}, fixed},
      {"every variable",
       {{"PGOPTIONS", "-c work_mem=8MB"},
        {"PGTZ", "Europe/Paris"},
        {"PGGEQO", "off"},
        {"PGAPPNAME", "naj app"},
        {"PGDATESTYLE", "ISO, MDY"},
        {"PGCLIENTENCODING", "utf-8"}},
       with({{"options", "-c work_mem=8MB"},
             {"timezone", "Europe/Paris"},
             {"geqo", "off"},
             {"application_name", "naj app"}})},
  };
  for (const Case& c : cases) {
    std::optional<Parameters> got = startupParameters(c.env);
    ASSERT_TRUE(got) << c.name << ": no whole start-up message reached the server";
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

// The entry leaves an operator's PGDATESTYLE alone, and any other value than
// "ISO, MDY" fails the attempt before it reaches a server.
TEST(StartupMessage, AnotherDateStyleIsRefusedNotReplaced) {
  CaseEnvironment environment(std::map<std::string, std::string>{{"PGDATESTYLE", "German"}});
  EXPECT_STREQ(::getenv("PGDATESTYLE"), "German");
  ConnectionSettings settings;
  Error error = resolveConnectionSettings({"naj", "secret", "/nonexistent", "najdb"},
                                          processSettingsSources(), &settings);
  EXPECT_EQ(error.message(), "setting datestyle must be absent or \"ISO, MDY\", not \"German\"");
}

}  // namespace
