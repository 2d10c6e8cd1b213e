#pragma once

// The end-to-end harness: runs the real naj-download with its fixed paths and
// port. Every test program runs inside tests/e2e/in-namespace.sh, so /etc is
// a throwaway overlay, /opt an empty tmpfs and 127.0.0.1 a private loopback;
// nothing here can reach the host's files or network.
//
// A case is a TEST_F of ServiceTest: its set-up leaves a working
// configuration (naming the test database) and empty catalog and driver
// directories, so most cases only start the service and talk to it:
//
//   TEST_F(ServiceTest, OptionsStarIsAnsweredByTheServer) {
//     Service service;
//     ASSERT_TRUE(service.start());
//     Answer answer = roundTrip("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
//     EXPECT_EQ(answer.status, 200);
//   }

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using Duration = std::chrono::milliseconds;

inline constexpr char kConfigPath[] = "/etc/najdb.conf";
inline constexpr char kDriverDir[] = "/opt/naj/var/drivers/branded/";
inline constexpr char kCatalogDir[] = "/opt/naj/var/drivers/branded/catalog/";
inline constexpr char kAddress[] = "127.0.0.1:50502";
inline constexpr int kPort = 50502;

// The lines of a text, without their line feeds (a last line without one
// counts too).
std::vector<std::string> splitLines(const std::string& text);

// ---------------------------------------------------------------- files

// Replaces the file's content with one write (creating it with `mode`).
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Appends with one write(2) call, as an editor's in-place save would.
void appendFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);
// Removes a file, a symbolic link or a whole directory tree; a missing path is fine.
void removeFile(const std::string& path);
void makeDirectory(const std::string& path, mode_t mode = 0755);
// Sets the file's modification time (and access time) to `unixSeconds`.
void setModificationTime(const std::string& path, long long unixSeconds);

// A catalog file naming `filename` (any of the texts may be empty, and is
// then left out): <brandedDriver> with displayName, version and filename.
std::string catalogXml(std::string_view filename, std::string_view displayName = "Driver",
                       std::string_view version = "1.0");

// A working configuration: the test database with its SCRAM user.
std::string workingConfig();

// The system type table every case starts with (/etc/mime.types; the apache
// type files are absent), so content types do not depend on the host.
inline constexpr char kSystemMimeTypes[] =
    "# types of the end-to-end tests\n"
    "application/x-msdos-program\texe dll\n"
    "text/x-signature\tsig\n";

// ---------------------------------------------------------------- programs

struct CommandResult {
  int status = -1;  // wait status
  std::string out;
  std::string err;
  int exitCode() const;  // -1 when the program did not exit normally
};

// Runs a program to its end (with the harness's environment plus `env`, each
// "NAME=value") and collects both outputs.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {});

// ---------------------------------------------------------------- database

// The test PostgreSQL server (TLS with a self-signed certificate, SCRAM and
// MD5 users, the sample row), started on first use and stopped when the test
// program ends. It listens on 127.0.0.1:5432 of the private network.
struct Database {
  std::string dataDir;    // server.crt, other-ca.crt and server.log are here
  std::string socketDir;  // the Unix socket ".s.PGSQL.5432" is here
  int port = 5432;
};
const Database& database();
// Runs SQL as the superuser on the database "naj"; fails the test on error.
// Returns psql's unaligned, tuples-only output.
std::string runSql(const std::string& sql);
// Puts the sample row back as the only row of naj_config.globaloptions.
void restoreSampleRow();
void stopDatabase();
void startDatabase();

inline constexpr char kSampleInviteUrl[] = "manager.example.test";
inline constexpr char kSampleCertificate[] =
    "-----BEGIN CERTIFICATE-----\nTUFOQUdFUg==\n-----END CERTIFICATE-----\n";

// ---------------------------------------------------------------- service

// How a process ended, comparable in expectations: EXPECT_EQ(status, exitedWith(1)).
struct ExitStatus {
  int waitStatus = 0;
  bool operator==(const ExitStatus& other) const { return waitStatus == other.waitStatus; }
};
ExitStatus exitedWith(int code);
ExitStatus killedBy(int signalNumber);
void PrintTo(const ExitStatus& status, std::ostream* os);

struct ServiceOptions {
  std::vector<std::string> arguments;    // command-line arguments after the program name
  std::vector<std::string> environment;  // extra "NAME=value" entries
  std::string binary = "";               // the program to run; empty for the build's naj-download
};

// One run of build/naj-download with standard output and standard error
// captured to files. The destructor kills a process that is still running
// and fails the test if either stream holds a sanitizer report.
class Service {
 public:
  Service() = default;
  explicit Service(ServiceOptions options) : options_(std::move(options)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Starts the process and waits until it has logged "Listerning on
  // 127.0.0.1:50502" and the port accepts connections.
  ::testing::AssertionResult start(Duration timeout = 20s);
  // Starts the process without waiting for anything (for failing starts).
  void launch();

  // Waits for the process to end; fails (with the logs) when it does not
  // within the timeout.
  ::testing::AssertionResult waitForExit(ExitStatus expected, Duration timeout = 20s);
  // True while the process has not ended.
  bool running();
  void signal(int signalNumber);
  pid_t pid() const { return pid_; }

  // Standard error as written so far.
  std::string processLog() const;
  // The messages of the process log: each line without its
  // "YYYY/MM/DD HH:MM:SS " prefix (a line without such a prefix is kept whole).
  std::vector<std::string> logMessages() const;
  // Standard output (the request log) as written so far.
  std::string requestLog() const;
  std::vector<std::string> requestLogLines() const;

  // Waits until a process-log message contains `text`; fails with the log.
  ::testing::AssertionResult waitForLogLine(std::string_view text, Duration timeout = 10s) const;
  // Waits until the request log holds at least `count` lines.
  ::testing::AssertionResult waitForRequestLogLines(size_t count, Duration timeout = 10s) const;
  // Waits until the process log holds at least `count` messages containing `text`.
  ::testing::AssertionResult waitForLogCount(std::string_view text, size_t count,
                                             Duration timeout = 10s) const;

 private:
  ServiceOptions options_;
  pid_t pid_ = -1;
  int waitStatus_ = 0;
  bool reaped_ = false;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// True when something accepts TCP connections on 127.0.0.1:50502.
bool portAccepts();

// The process-log message of a line: the line without its time prefix.
// Returns nullopt when the line has no valid "YYYY/MM/DD HH:MM:SS " prefix.
std::optional<std::string> stripLogTime(std::string_view line);

// ---------------------------------------------------------------- raw client

// One answer as read from the socket.
struct Answer {
  std::string raw;  // the exact bytes of this answer
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;  // de-chunked when the answer was chunked
  bool chunked = false;

  // The first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  size_t headerCount(std::string_view name) const;
};
void PrintTo(const Answer& answer, std::ostream* os);

// Parses one answer from the front of `bytes`. `head`: the answer is to a
// HEAD request (no body whatever the headers say). `closed`: the peer has
// closed, so a body without length runs to the end of `bytes`. Returns the
// number of bytes the answer takes, or 0 when `bytes` do not yet hold it all.
size_t parseAnswer(std::string_view bytes, bool head, bool closed, Answer* answer);

// A plain TCP connection to the service.
class Connection {
 public:
  Connection();  // connects to 127.0.0.1:50502
  explicit Connection(int port);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool connected() const { return fd_ >= 0; }
  // Sends the bytes exactly as given.
  void send(std::string_view bytes);
  // Everything the service sends until it closes the connection.
  std::string readUntilClose(Duration timeout = 10s);
  // Reads one whole answer; fails the test and returns nullopt on timeout.
  std::optional<Answer> readAnswer(bool head = false, Duration timeout = 10s);
  // True when the service closes the connection within the timeout, with
  // nothing more to read.
  bool closedByPeer(Duration timeout = 2s);
  // True when nothing arrives and the connection stays open for `wait`.
  bool staysOpenAndQuiet(Duration wait);
  // Half-closes: the service sees the end of the request stream.
  void shutdownWrite();

 private:
  bool fill(Duration timeout);  // reads more into buffer_; false on timeout or close
  int fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// "METHOD target HTTP/1.1" with Host and `extraHeaders` (each ending in CR LF).
std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders = "", std::string_view protocol = "HTTP/1.1");
// Sends the request on a new connection and reads one answer.
Answer roundTrip(std::string_view request, bool head = false);
// A GET (or `method`) request for `target` on a new connection, asking the
// service to close afterwards.
Answer fetch(std::string_view target, std::string_view method = "GET",
             std::string_view extraHeaders = "");

// ---------------------------------------------------------------- curl

struct CurlResult {
  int exitCode = -1;
  Answer answer;  // the last answer's status line and headers, and the body
  std::string errors;
};
// Runs curl against http://127.0.0.1:50502 + target with the extra arguments
// (for example {"-r", "0-99"} or {"-H", "If-Modified-Since: ..."}).
CurlResult curl(std::string_view target, const std::vector<std::string>& arguments = {});

// ---------------------------------------------------------------- fixture

// Every case starts from the same ground: the working configuration, empty
// catalog and driver directories, the system type table above, the sample
// row, and nothing listening.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace e2e
