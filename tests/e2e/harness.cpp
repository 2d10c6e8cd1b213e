/*
 * Runs the service as a child process, talks HTTP to it over raw sockets or curl, and manages the
 * database and files it depends on. Programs start through spawn(), which sends their output to
 * scratch files; runCommand() waits for the end, while Service polls its process and logs until a
 * deadline. Connection collects received bytes in buffer_, and parseAnswer() measures whole
 * answers at its front. Failed system calls in the harness mostly abort the program, whereas
 * unexpected service behaviour becomes a test failure. The database starts on first use, is shared
 * by all cases and stops after the last one.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Set by in-namespace.sh: a tmpfs that lives only inside the namespace.
std::string scratchDir() {
  const char* dir = std::getenv("NAJ_E2E_SCRATCH");
  return dir != nullptr ? dir : "/tmp";
}

// One counter serves all stems, so a first call with "command.out" ends in "command.out-1" and the
// next with "command.err" in "command.err-2". Only the name is made here; the file is created by
// whoever opens it.
std::string uniqueScratchPath(std::string_view stem) {
  static std::atomic<int> counter{0};
  return scratchDir() + "/" + std::string(stem) + "-" + std::to_string(++counter);
}

// Prints the text for the current errno, so it has to be called right after the failing call.
// Callers that hold a std::error_code copy its value into errno first.
[[noreturn]] void harnessFault(const std::string& what) {
  std::fprintf(stderr, "e2e harness: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

bool containsText(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because std::tolower is undefined for negative values, which a plain char
    // above 127 can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The harness's environment without the PostgreSQL client variables (a
// developer's PGHOST or PGPORT must not steer the service) and without the
// socket of a service manager that runs the tests (the service would report
// to it), plus `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "PG", 2) == 0) continue;
    if (std::strncmp(*entry, "NOTIFY_SOCKET=", 14) == 0) continue;
    env.emplace_back(*entry);
  }
  // Added after the filter, so a case can still hand the child a PG variable on purpose.
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The result points into `texts`, which must therefore stay alive and unchanged until exec. The
// closing null pointer is the end mark that exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Forks and executes argv with stdout and stderr sent to the given files.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env,
            const std::string& stdoutPath, const std::string& stderrPath) {
  // Both arrays are ready before the fork, so the child builds no strings between fork and exec.
  std::vector<char*> argvPointers = pointers(argv);
  std::vector<char*> envPointers = pointers(env);
  pid_t pid = ::fork();
  if (pid < 0) harnessFault("fork");
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    // The parent learns of trouble in the child only through the wait status: 126 when the files
    // could not be opened, 127 when the program could not be executed.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::signal(SIGPIPE, SIG_DFL);
    // Ignored signals and the signal mask survive exec. Since main() ignores SIGPIPE, the child
    // sets it back to the default above and empties the mask here, so the program starts with
    // ordinary signal handling.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argvPointers[0], argvPointers.data(), envPointers.data());
    _exit(127);
  }
  return pid;
}

// Words a raw wait status for failure messages: 0x0100 reads "exited with status 1", and 9 reads
// "killed by signal 9" followed by the signal's name.
std::string describe(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exited with status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    return std::string("killed by signal ") + std::to_string(WTERMSIG(waitStatus)) + " (" +
           strsignal(WTERMSIG(waitStatus)) + ")";
  }
  return "wait status " + std::to_string(waitStatus);
}

}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    // Steps over the line feed. "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a",
    // because start then equals the size and the loop ends.
    start = end + 1;
  }
  return lines;
}

// ---------------------------------------------------------------- files

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  // The mode given to open() is cut by the umask and ignored for an existing file; the fchmod()
  // after the write is what makes it exact in both cases.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) harnessFault("open " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    harnessFault("write " + path);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

void appendFile(const std::string& path, std::string_view content) {
  // There is no O_CREAT here, so the file must already exist; a missing one aborts the run.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) harnessFault("open " + path);
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    harnessFault("write " + path);
  }
  ::close(fd);
}

// A file that cannot be opened gives empty text, not a fault, so callers cannot tell it from an
// empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void removeFile(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) {
    errno = error.value();
    harnessFault("remove " + path);
  }
}

void makeDirectory(const std::string& path, mode_t mode) {
  std::error_code error;
  // Missing parents are created too and an existing directory is accepted. The mode is then
  // applied to the last directory only.
  std::filesystem::create_directories(path, error);
  if (error) {
    errno = error.value();
    harnessFault("mkdir " + path);
  }
  ::chmod(path.c_str(), mode);
}

void setModificationTime(const std::string& path, long long unixSeconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(unixSeconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  // With AT_SYMLINK_NOFOLLOW a symbolic link gets the time itself and its target keeps its own.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    harnessFault("utimensat " + path);
  }
}

// The texts are inserted as they are, without XML escaping, so a caller that wants "&" as content
// has to pass "&amp;".
std::string catalogXml(std::string_view filename, std::string_view displayName,
                       std::string_view version) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<brandedDriver>\n";
  xml += "  <packageName>package</packageName>\n";
  if (!displayName.empty())
    xml += "  <displayName>" + std::string(displayName) + "</displayName>\n";
  if (!version.empty()) xml += "  <version>" + std::string(version) + "</version>\n";
  if (!filename.empty()) xml += "  <filename>" + std::string(filename) + "</filename>\n";
  xml += "  <order>1</order>\n</brandedDriver>\n";
  return xml;
}

std::string workingConfig() {
  return "# the test database\n"
         "PTBASE=naj\n"
         "PGHOST=127.0.0.1\n"
         "DBUSER=naj_scram\n"
         "DBPASS=scram-secret\n";
}

// ---------------------------------------------------------------- programs

int CommandResult::exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

CommandResult runCommand(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  // Output goes to files and not to pipes, so a program that prints a lot cannot block on a full
  // pipe while waitpid() waits for it.
  std::string outPath = uniqueScratchPath("command.out");
  std::string errPath = uniqueScratchPath("command.err");
  pid_t pid = spawn(argv, childEnvironment(env), outPath, errPath);
  CommandResult result;
  while (::waitpid(pid, &result.status, 0) < 0) {
    if (errno != EINTR) harnessFault("waitpid");
  }
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return result;
}

// ---------------------------------------------------------------- database

namespace {

// Guards both directions: startDatabase() does nothing while it is set, stopDatabase() nothing
// while it is clear.
bool databaseRunning = false;

std::string fixtureScript(const char* name) {
  return std::string(NAJ_SOURCE_DIR) + "/tests/support/postgres/" + name;
}

Database& databaseRecord() {
  // Built on the first call and not at program start, because the paths come from the environment
  // through scratchDir().
  static Database record{scratchDir() + "/postgres/data", scratchDir() + "/postgres/socket", 5432};
  return record;
}

}  // namespace

void startDatabase() {
  if (databaseRunning) return;
  // Uses the record directly; database() calls this function and would recurse.
  const Database& db = databaseRecord();
  CommandResult result = runCommand(
      {fixtureScript("start-postgres.sh"), db.dataDir, std::to_string(db.port), db.socketDir});
  // exitCode() is -1 for a script killed by a signal, so that counts as a failed start too. No
  // case can work without the database, hence the abort.
  if (result.exitCode() != 0) {
    std::fprintf(stderr, "start-postgres.sh failed:\n%s%s\n", result.out.c_str(),
                 result.err.c_str());
    std::abort();
  }
  databaseRunning = true;
}

// Runs at the end of the program, so a failing stop script is only printed and does not change the
// test result.
void stopDatabase() {
  if (!databaseRunning) return;
  CommandResult result = runCommand({fixtureScript("stop-postgres.sh"), databaseRecord().dataDir});
  if (result.exitCode() != 0) {
    std::fprintf(stderr, "stop-postgres.sh failed:\n%s%s\n", result.out.c_str(),
                 result.err.c_str());
  }
  databaseRunning = false;
}

// Starts the server if needed, so whoever holds the returned record can connect without calling
// startDatabase() first.
const Database& database() {
  startDatabase();
  return databaseRecord();
}

std::string runSql(const std::string& sql) {
  const Database& db = database();
  // -X ignores a personal psqlrc, and -q, -A and -t leave bare rows without headings or padding,
  // so the result can be compared as text. The host is the socket directory, which makes psql
  // connect over the Unix socket.
  CommandResult result =
      runCommand({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", db.socketDir, "-p",
                  std::to_string(db.port), "-U", "postgres", "-d", "naj", "-c", sql});
  // A failing statement marks the case as failed but does not stop it; the caller still gets
  // whatever psql printed.
  EXPECT_EQ(result.exitCode(), 0) << "psql failed for: " << sql << "\n" << result.err;
  return result.out;
}

// Rebuilds the table instead of updating the row, so changes a case made to its columns or rights
// vanish as well. Dropping the table also drops its grants, which is why the GRANT has to come
// last. The double backslash in C++ leaves \n in the SQL, and the E'' string turns that into real
// line feeds.
void restoreSampleRow() {
  runSql(
      "DROP TABLE IF EXISTS naj_config.globaloptions;"
      "CREATE TABLE naj_config.globaloptions (inviteurl text, activationcertificate text);"
      "INSERT INTO naj_config.globaloptions VALUES ('manager.example.test',"
      " E'-----BEGIN CERTIFICATE-----\\nTUFOQUdFUg==\\n-----END CERTIFICATE-----\\n');"
      "GRANT SELECT ON naj_config.globaloptions TO naj_scram, naj_md5;");
}

// ---------------------------------------------------------------- service

ExitStatus exitedWith(int code) { return ExitStatus{(code & 0xff) << 8}; }
// Wait statuses are composed by hand in the Linux layout, the exit code in the second byte and the
// signal in the low seven bits: exitedWith(3) is 0x300 and killedBy(9) is 9.
ExitStatus killedBy(int signalNumber) { return ExitStatus{signalNumber & 0x7f}; }
void PrintTo(const ExitStatus& status, std::ostream* os) { *os << describe(status.waitStatus); }

// Makes a real connection and closes it without sending anything, so a listening service sees an
// extra, silent client. Any connect error counts as not accepting.
bool portAccepts() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) harnessFault("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

// Checks the shape only: each 'd' in the pattern stands for a digit and the other characters for
// themselves. "9999/99/99 99:99:99 ready" passes and gives "ready"; a line shorter than the 20
// characters of the pattern gives nullopt.
std::optional<std::string> stripLogTime(std::string_view line) {
  // "YYYY/MM/DD HH:MM:SS "
  static constexpr std::string_view kPattern = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kPattern.size()) return std::nullopt;
  for (size_t i = 0; i < kPattern.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : line[i] != kPattern[i]) return std::nullopt;
  }
  return std::string(line.substr(kPattern.size()));
}

Service::~Service() {
  // The process is ended and reaped before the logs are read below, so nothing more is written
  // while they are searched.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &waitStatus_, 0);
    reaped_ = true;
  }
  if (pid_ > 0) {
    // Sanitizer reports fail the case even if it never looked at the logs. One failure is enough,
    // since it already prints both logs.
    std::string all = processLog() + requestLog();
    for (std::string_view marker : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                                    "ERROR: LeakSanitizer", "runtime error:"}) {
      if (containsText(all, marker)) {
        ADD_FAILURE() << "the service reported a sanitizer finding:\n" << all;
        break;
      }
    }
  }
}

// Every launch gets new output files, so a restarted service is not judged by lines of its
// predecessor. pid_ is overwritten, so an earlier process must have ended and been reaped before.
void Service::launch() {
  stdoutPath_ = uniqueScratchPath("service.out");
  stderrPath_ = uniqueScratchPath("service.err");
  std::vector<std::string> argv{options_.binary.empty() ? NAJ_BINARY_PATH : options_.binary};
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  pid_ = spawn(argv, childEnvironment(options_.environment), stdoutPath_, stderrPath_);
  reaped_ = false;
}

::testing::AssertionResult Service::start(Duration timeout) {
  launch();
  // Compared with whole log messages after their time is stripped, so it must match the service's
  // wording letter for letter.
  std::string listening = std::string("Listerning on ") + kAddress;
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Asked first in each round, so a service that dies early is reported at once with its status
    // and not as a timeout.
    if (!running()) {
      return ::testing::AssertionFailure()
             << (options_.binary.empty() ? NAJ_BINARY_PATH : options_.binary) << " "
             << describe(waitStatus_)
             << " before listening (127: it could not be run); process log:\n"
             << processLog();
    }
    bool logged = false;
    for (const std::string& message : logMessages()) logged = logged || message == listening;
    // Both signs are required: the log line comes from this very process, and the connection shows
    // that the port answers. The port is probed only once the line is there, so no stray
    // connection is made before.
    if (logged && portAccepts()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(10ms);
  }
  return ::testing::AssertionFailure()
         << "the service did not listen within " << timeout.count() << " ms; process log:\n"
         << processLog();
}

bool Service::running() {
  if (pid_ <= 0) return false;
  if (reaped_) return false;
  // WNOHANG returns 0 while the child lives. When it has ended, this call reaps it and stores
  // waitStatus_, which start() and waitForExit() read once running() is false.
  pid_t done = ::waitpid(pid_, &waitStatus_, WNOHANG);
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

::testing::AssertionResult Service::waitForExit(ExitStatus expected, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "the service still runs after " << timeout.count() << " ms; process log:\n"
             << processLog();
    }
    std::this_thread::sleep_for(10ms);
  }
  // The raw statuses are compared, so an exit with code 9 and a death by signal 9 are different
  // outcomes (0x900 against 9).
  if (waitStatus_ != expected.waitStatus) {
    return ::testing::AssertionFailure() << "the service " << describe(waitStatus_) << ", expected "
                                         << describe(expected.waitStatus) << "; process log:\n"
                                         << processLog();
  }
  return ::testing::AssertionSuccess();
}

void Service::signal(int signalNumber) {
  // After reaping, the kernel may give the same number to another process, so no signal is sent
  // once reaped_ is set.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signalNumber);
}

std::string Service::processLog() const { return readFile(stderrPath_); }
std::string Service::requestLog() const { return readFile(stdoutPath_); }

std::vector<std::string> Service::logMessages() const {
  std::vector<std::string> messages;
  for (const std::string& line : splitLines(processLog())) {
    std::optional<std::string> message = stripLogTime(line);
    // Lines without a leading time, such as those of a sanitizer report, are kept whole and not
    // dropped.
    messages.push_back(message ? *message : line);
  }
  return messages;
}

std::vector<std::string> Service::requestLogLines() const { return splitLines(requestLog()); }

::testing::AssertionResult Service::waitForLogCount(std::string_view text, size_t count,
                                                    Duration timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The log is read and counted anew in each round, and before the deadline is checked, so even
    // a zero timeout looks once.
    size_t found = 0;
    // Adds one for each line that contains the text, however often it occurs there. More lines
    // than `count` also satisfy the wait.
    for (const std::string& message : logMessages()) found += containsText(message, text);
    if (found >= count) return ::testing::AssertionSuccess();
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "expected " << count << " process-log line(s) containing \"" << text << "\", found "
             << found << "; process log:\n"
             << processLog();
    }
    std::this_thread::sleep_for(10ms);
  }
}

::testing::AssertionResult Service::waitForLogLine(std::string_view text, Duration timeout) const {
  return waitForLogCount(text, 1, timeout);
}

::testing::AssertionResult Service::waitForRequestLogLines(size_t count, Duration timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Only the number of lines counts here, not what they say, and more than `count` is accepted.
    std::vector<std::string> lines = requestLogLines();
    if (lines.size() >= count) return ::testing::AssertionSuccess();
    if (Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "expected " << count << " request-log line(s); request log:\n"
             << requestLog();
    }
    std::this_thread::sleep_for(10ms);
  }
}

// ---------------------------------------------------------------- answers

std::optional<std::string> Answer::header(std::string_view name) const {
  // Gives the first value when a name is repeated; headerCount() tells whether there are more.
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

size_t Answer::headerCount(std::string_view name) const {
  size_t count = 0;
  for (const auto& entry : headers) count += equalsIgnoringCase(entry.first, name);
  return count;
}

void PrintTo(const Answer& answer, std::ostream* os) { *os << "answer:\n" << answer.raw; }

namespace {

// Parses the status line and header block (without the empty line).
bool parseHead(std::string_view head, Answer* answer) {
  size_t lineEnd = head.find("\r\n");
  answer->statusLine = std::string(head.substr(0, lineEnd));
  // Twelve characters are the least that hold a version and a status, as in "HTTP/1.1 200".
  if (answer->statusLine.size() < 12 || answer->statusLine.compare(0, 5, "HTTP/") != 0) {
    return false;
  }
  // The status starts at offset 9, after "HTTP/1.1 ", and atoi stops at the blank behind it.
  answer->status = std::atoi(answer->statusLine.c_str() + 9);
  answer->headers.clear();
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last header line has no line end of its own, because the caller cut the head before it;
    // npos then takes the rest of the text.
    std::string_view line = head.substr(
        start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view value = line.substr(colon + 1);
    // Blanks after the colon are removed, those at the end of the value stay.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    answer->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return true;
}

// Decodes a chunked body from the front of `bytes`; returns the bytes used, 0
// when incomplete.
size_t parseChunked(std::string_view bytes, std::string* body) {
  // Traced for "3\r\nabc\r\n0\r\n\r\n": the size line moves `at` to 3, the data and its line end
  // to 8, the zero chunk to 11 and the empty line to 13, which is returned.
  size_t at = 0;
  body->clear();
  for (;;) {
    size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string_view::npos) return 0;
    // strtoul stops at the first character that is no hex digit, so a chunk extension is ignored:
    // "1a;x" means 26 bytes.
    size_t size = std::strtoul(std::string(bytes.substr(at, lineEnd - at)).c_str(), nullptr, 16);
    at = lineEnd + 2;
    if (size == 0) {
      // Trailers, then the empty line.
      for (;;) {
        size_t end = bytes.find("\r\n", at);
        if (end == std::string_view::npos) return 0;
        bool empty = end == at;
        at = end + 2;
        if (empty) return at;
      }
    }
    // The chunk counts only when its data and the two bytes of its line end have all arrived.
    if (bytes.size() < at + size + 2) return 0;
    body->append(bytes.substr(at, size));
    at += size + 2;
  }
}

}  // namespace

// Returns how many bytes the first answer in `bytes` takes, or 0 when it is not whole yet or its
// head does not parse. *answer is written only on success. `head` must say whether the request was
// a HEAD, and `closed` whether more bytes can still come.
size_t parseAnswer(std::string_view bytes, bool head, bool closed, Answer* answer) {
  size_t headEnd = bytes.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return 0;
  Answer parsed;
  if (!parseHead(bytes.substr(0, headEnd), &parsed)) return 0;
  size_t bodyStart = headEnd + 4;
  size_t end = bodyStart;
  // These answers end with their head even if they carry a Content-Length; without this check the
  // parser would wait for a body that never comes.
  bool noBody = head || parsed.status / 100 == 1 || parsed.status == 204 || parsed.status == 304;
  // Chunked coding is tested before the length, as HTTP gives it precedence when both are present.
  std::optional<std::string> encoding = parsed.header("Transfer-Encoding");
  std::optional<std::string> length = parsed.header("Content-Length");
  if (noBody) {
    end = bodyStart;
  } else if (encoding && equalsIgnoringCase(*encoding, "chunked")) {
    parsed.chunked = true;
    size_t used = parseChunked(bytes.substr(bodyStart), &parsed.body);
    if (used == 0) return 0;
    end = bodyStart + used;
  } else if (length) {
    size_t size = std::strtoull(length->c_str(), nullptr, 10);
    if (bytes.size() < bodyStart + size) return 0;
    parsed.body = std::string(bytes.substr(bodyStart, size));
    end = bodyStart + size;
  } else {
    // With neither header the body runs to the end of the connection, so it is complete only after
    // the peer has closed.
    if (!closed) return 0;
    parsed.body = std::string(bytes.substr(bodyStart));
    end = bytes.size();
  }
  // Holds just the bytes of this answer; anything after `end` belongs to the next one on the
  // connection.
  parsed.raw = std::string(bytes.substr(0, end));
  *answer = std::move(parsed);
  return end;
}

// ---------------------------------------------------------------- raw client

Connection::Connection() : Connection(kPort) {}

Connection::Connection(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) harnessFault("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A refused connection fails the case but does not abort the program. fd_ becomes -1, with
    // which send(), shutdownWrite() and fill() do nothing.
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port << ": " << std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
  }
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // The kernel may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a write to a closed connection into an error that is reported below.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      ADD_FAILURE() << "send failed: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

void Connection::shutdownWrite() {
  // Closes the sending direction only; the answer can still be read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Waits once and receives at most once. False can mean a timeout, a close or an error; callers
// look at eof_ to see whether more can come.
bool Connection::fill(Duration timeout) {
  if (fd_ < 0 || eof_) return false;
  pollfd entry{fd_, POLLIN, 0};
  int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return false;
  char chunk[65536];
  ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  // A receive error such as a reset ends the connection just as an orderly close does.
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<size_t>(got));
  return true;
}

std::string Connection::readUntilClose(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) {
      ADD_FAILURE() << "the service did not close the connection within " << timeout.count()
                    << " ms; received so far:\n"
                    << buffer_;
      break;
    }
    fill(left);
  }
  // Hands over everything still buffered, including bytes that earlier reads left behind, and
  // leaves the buffer empty.
  return std::exchange(buffer_, std::string());
}

std::optional<Answer> Connection::readAnswer(bool head, Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    Answer answer;
    // Parsing comes before waiting, because an earlier read may already have brought this answer
    // along with the previous one. It also comes before the eof_ check below, since the close
    // itself can complete a body without a length.
    size_t used = parseAnswer(buffer_, head, eof_, &answer);
    if (used > 0) {
      // Only this answer's bytes go; a following pipelined answer stays for the next call.
      buffer_.erase(0, used);
      return answer;
    }
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (eof_ || left <= Duration::zero()) {
      ADD_FAILURE() << (eof_ ? "the connection closed" : "timed out")
                    << " before a whole answer arrived; received:\n"
                    << buffer_;
      return std::nullopt;
    }
    fill(left);
  }
}

bool Connection::closedByPeer(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  size_t before = buffer_.size();
  while (!eof_) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
    if (left <= Duration::zero()) return false;
    fill(left);
  }
  // True only if the peer closed without sending another byte. What was already buffered before
  // the call does not count against it.
  return buffer_.size() == before;
}

bool Connection::staysOpenAndQuiet(Duration wait) {
  if (fd_ < 0 || eof_) return false;
  pollfd entry{fd_, POLLIN, 0};
  // poll() returns 0 only when the time ran out without an event. A close makes the socket
  // readable just as data does, so both give false.
  return ::poll(&entry, 1, static_cast<int>(wait.count())) == 0;
}

std::string requestText(std::string_view method, std::string_view target,
                        std::string_view extraHeaders, std::string_view protocol) {
  std::string text;
  text.append(method).append(" ").append(target).append(" ").append(protocol).append("\r\n");
  text.append("Host: ").append(kAddress).append("\r\n");
  // Each extra header must bring its own line end; the one added here is the empty line that
  // closes the head.
  text.append(extraHeaders).append("\r\n");
  return text;
}

Answer roundTrip(std::string_view request, bool head) {
  Connection connection;
  connection.send(request);
  std::optional<Answer> answer = connection.readAnswer(head);
  // When no answer came, the failure is already recorded and the caller gets a default Answer, so
  // its checks can go on without a test for absence.
  return answer ? *answer : Answer{};
}

Answer fetch(std::string_view target, std::string_view method, std::string_view extraHeaders) {
  // Asking the service to close matches the use of one connection for one request. Extra headers
  // follow and need their own line ends.
  std::string headers = "Connection: close\r\n" + std::string(extraHeaders);
  return roundTrip(requestText(method, target, headers), method == "HEAD");
}

// ---------------------------------------------------------------- curl

CurlResult curl(std::string_view target, const std::vector<std::string>& arguments) {
  std::string headersPath = uniqueScratchPath("curl.head");
  std::string bodyPath = uniqueScratchPath("curl.body");
  // "--noproxy *" overrides proxy variables, which childEnvironment() passes on. The case's own
  // arguments come after these.
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "*",  "--max-time",
                                "20",   "-D",  headersPath, "-o", bodyPath};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back("http://" + std::string(kAddress) + std::string(target));
  CommandResult run = runCommand(argv);
  CurlResult result;
  result.exitCode = run.exitCode();
  result.errors = run.err;
  std::string heads = readFile(headersPath);
  // With redirects or interim answers curl writes several heads: keep the last.
  size_t last = heads.rfind("HTTP/");
  if (last != std::string::npos) {
    std::string head = heads.substr(last);
    // parseHead() expects the head without its closing empty line.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
      head.resize(head.size() - 4);
    }
    parseHead(head, &result.answer);
    result.answer.raw = heads.substr(last);
  }
  // The body comes from curl's output file, so raw holds the head alone here, unlike in
  // parseAnswer().
  result.answer.body = readFile(bodyPath);
  ::unlink(headersPath.c_str());
  ::unlink(bodyPath.c_str());
  return result;
}

// ---------------------------------------------------------------- fixture

void ServiceTest::SetUp() {
  // The assertion returns from SetUp() before any file is touched.
  ASSERT_FALSE(portAccepts()) << "something still listens on " << kAddress;
  startDatabase();
  restoreSampleRow();
  // Removing first also clears a directory or symbolic link that a case put at this path, which a
  // plain write would fail on or follow.
  removeFile(kConfigPath);
  writeFile(kConfigPath, workingConfig());
  // The catalog lies inside this directory, so one removal empties both and makeDirectory()
  // creates both again.
  removeFile(kDriverDir);
  makeDirectory(kCatalogDir);
  writeFile("/etc/mime.types", kSystemMimeTypes);
  removeFile("/etc/apache2/mime.types");
  removeFile("/etc/apache/mime.types");
}

}  // namespace e2e

namespace {

// Refuses to run where the service's fixed paths are the host's own.
bool insideTestNamespace() {
  struct statfs opt {};
  struct statfs etc {};
  // The variable alone could be set anywhere, so the file systems have to confirm it: /opt must be
  // a tmpfs and /etc an overlay.
  const char* inside = std::getenv("NAJ_E2E_INSIDE");
  return inside != nullptr && std::string_view(inside) == "1" && ::statfs("/opt", &opt) == 0 &&
         opt.f_type == TMPFS_MAGIC && ::statfs("/etc", &etc) == 0 &&
         etc.f_type == OVERLAYFS_SUPER_MAGIC;
}

// Has no SetUp(), because the server starts when a case first needs it. GoogleTest owns the object
// and calls TearDown() once, after all cases.
class DatabaseEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { e2e::stopDatabase(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing runs no case and touches no files, so it is allowed outside the namespace. The flag is
  // known only after InitGoogleTest() has read the arguments.
  if (!::testing::GTEST_FLAG(list_tests) && !insideTestNamespace()) {
    std::fprintf(stderr,
                 "These tests write /etc/najdb.conf and /opt/naj: run them through "
                 "tests/e2e/in-namespace.sh (ctest does).\n");
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);
  return RUN_ALL_TESTS();
}
