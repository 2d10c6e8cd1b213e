// What a new connection says in its start-up message, as a server reads it.
// A fake server on a Unix socket takes the message, keeps its parameters and
// refuses the login; the connection is made by the service's own code, from
// the process environment as the service's entry prepares it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_descriptor.h"
#include "database/connection_settings.h"
#include "database/connector.h"
#include "database/libpq_environment.h"
#include "runtime/own_loop.h"
#include "support/fake_postgres.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/test_sockets.h"

namespace {

using namespace naj;
using Parameters = std::map<std::string, std::string>;

constexpr char kRefusal[] = "fake server: start-up message taken";

// Takes one connection's start-up message and answers it with a FATAL error.
class StartupRecorder {
 public:
  StartupRecorder()
      : server_([this](int conn) {
          startup = FakePostgres::readStartupMessage(conn);
          if (startup) FakePostgres::send(conn, FakePostgres::errorResponse(kRefusal));
        }) {}

  const std::string& socketDir() const { return server_.socketDir(); }
  // Waits for the server's end; then what it read is valid.
  void finish() { server_.finish(); }

  std::optional<FakePostgres::StartupMessage> startup;  // absent when no whole message came

 private:
  FakePostgres server_;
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
    return establishConnection(settings,
                               std::chrono::steady_clock::now() + FakePostgres::kSafetyStop, &conn);
  });
  server.finish();
  EXPECT_NE(error.message().find(kRefusal), std::string::npos) << error.message();
  if (!server.startup) return std::nullopt;
  EXPECT_EQ(server.startup->protocol, FakePostgres::kProtocol30);
  return server.startup->parameters;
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
