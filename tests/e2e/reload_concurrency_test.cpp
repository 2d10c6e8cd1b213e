// Stress: downloads and certificate requests on many connections while the
// configuration file and catalog files are written again and again, each
// write running a whole reload (new table, new catalog set, new pool).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "reload_support.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const char kCertificateBody[] =
    "SOAP_URI: https://manager.example.test/axis/services/IHostRegistrationService\n"
    "-----BEGIN CERTIFICATE-----\nTUFOQUdFUg==\n-----END CERTIFICATE-----\n";
const char kCertificateError[] = "Error retrieving certificate information\n";
const char kRetrievalPrefix[] = "Error retrieving certificate information: ";

// 200 KiB, so that the file goes out in several sendfile calls.
std::string bigDriver() {
  std::string bytes;
  for (size_t i = 0; bytes.size() < 200 * 1024; ++i) bytes += std::to_string(i) + ",";
  return bytes;
}

// What the clients saw that the service does not allow, with a count of
// the requests that went through.
struct Tally {
  std::mutex lock;
  std::vector<std::string> faults;  // guarded by lock
  std::atomic<int> downloads{0};
  std::atomic<int> certificates{0};
  std::atomic<int> certificateFailures{0};      // 500 answers
  std::atomic<int> slowCertificateFailures{0};  // 500 answers after 1 s or more

  void fault(std::string text) {
    std::lock_guard hold(lock);
    faults.push_back(std::move(text));
  }
};

// Requests `targets` in turn on kept-alive connections (a new one every 25
// requests) until `done`; `check` judges each answer.
template <typename Check>
void requestLoop(const std::vector<std::string>& targets, const std::atomic<bool>& done,
                 Check check) {
  std::unique_ptr<Connection> connection;
  for (size_t count = 0; !done; ++count) {
    if (count % 25 == 0) connection = std::make_unique<Connection>();
    const std::string& target = targets[count % targets.size()];
    connection->send(requestText("GET", target));
    Clock::time_point start = Clock::now();
    std::optional<Answer> answer = connection->readAnswer(false, 60s);
    if (!answer) return;  // readAnswer has reported it
    check(target, *answer, Clock::now() - start);
  }
}

TEST_F(ReloadTest, RequestsKeepWorkingWhileReloadsRepeat) {
  for (int i = 0; i < 20; ++i) {
    std::string name = "drv" + std::to_string(10 + i);
    writeFile(catalogPath(name + ".xml"), catalogXml(name + ".exe"));
  }
  writeFile(catalogPath("kept.xml"), catalogXml("kept.exe"));
  const std::string driver = bigDriver();
  writeFile(driverPath("kept.exe"), driver);
  writeFile(driverPath("kept.exe.sig"), "signature of kept.exe\n");

  Service service;
  ASSERT_TRUE(service.start(60s));

  std::atomic<bool> done{false};
  Tally tally;
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      requestLoop({"/download/driver/kept.exe", "/download/driver/kept.exe.sig"}, done,
                  [&](const std::string& target, const Answer& answer, auto) {
                    bool signature = target.ends_with(".sig");
                    if (answer.status != 200 ||
                        answer.body != (signature ? "signature of kept.exe\n" : driver)) {
                      tally.fault(target + ": " + answer.statusLine);
                    }
                    ++tally.downloads;
                  });
    });
  }
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      requestLoop({"/download/mgrcert"}, done,
                  [&](const std::string&, const Answer& answer, Clock::duration took) {
                    if (answer.status == 200 && answer.body == kCertificateBody) {
                      ++tally.certificates;
                    } else if (answer.status == 500 && answer.body == kCertificateError) {
                      ++tally.certificateFailures;
                      if (took >= 1s) ++tally.slowCertificateFailures;
                    } else {
                      tally.fault("/download/mgrcert: " + answer.statusLine + " " + answer.body);
                    }
                  });
    });
  }

  // Writes to the configuration and to catalog files, each waited for;
  // every fourth step writes both at once, so one reload queues behind the
  // other.
  size_t reloads = 0;
  for (int step = 1; step <= 24; ++step) {
    std::string catalogFile = catalogPath("drv" + std::to_string(10 + step % 20) + ".xml");
    if (step % 4 == 0) {
      appendFile(kConfigPath, "# step " + std::to_string(step) + "\n");
      appendFile(catalogFile, "\n");
      reloads += 2;
    } else {
      appendFile(step % 2 == 0 ? std::string(kConfigPath) : catalogFile, "\n");
      reloads += 1;
    }
    ASSERT_TRUE(waitForReloads(service, reloads, 60s));
  }
  done = true;
  for (std::thread& client : clients) client.join();

  EXPECT_EQ(tally.faults, std::vector<std::string>{});
  EXPECT_GT(tally.downloads.load(), 0);
  EXPECT_GT(tally.certificates.load(), 0);
  EXPECT_TRUE(service.running());

  // A certificate request may fail only by its 1 s limit (waiting for
  // dbLock while a reload connected, or for a connection); one whose pool a
  // reload closed before its statement started runs on the new pool.
  // Nothing else may show in the process log.
  const std::vector<std::string> reloadPrefixes = {"Serving with ",
                                                   "Listerning on ",
                                                   "File modified: ",
                                                   "Loading config: ",
                                                   "Loading drivers from ",
                                                   "Adding driver ",
                                                   "Read ",
                                                   "Closing previous database connection",
                                                   "Connecting to database: ",
                                                   "Connected to database"};
  int retrievalFailures = 0;
  int limitFailures = 0;
  for (const std::string& message : service.logMessages()) {
    if (message.starts_with(kRetrievalPrefix)) {
      ++retrievalFailures;
      std::string cause = message.substr(sizeof kRetrievalPrefix - 1);
      if (cause == "context deadline exceeded" ||
          cause.find("(SQLSTATE 57014)") != std::string::npos) {
        ++limitFailures;
      } else {
        ADD_FAILURE() << "a certificate failure not allowed: " << cause;
      }
      continue;
    }
    bool known = false;
    for (const std::string& prefix : reloadPrefixes) known = known || message.starts_with(prefix);
    EXPECT_TRUE(known) << "unexpected process-log line: " << message;
  }
  EXPECT_EQ(retrievalFailures, tally.certificateFailures.load());
  EXPECT_LE(limitFailures, tally.slowCertificateFailures.load())
      << "a time-limit failure came before the 1 s limit";
  EXPECT_FALSE(service.waitForLogCount("Connected to database", reloads + 2, 0ms))
      << "more reloads than writes";
  std::printf(
      "%zu reloads: %d certificate answers 200, %d answers 500 (%d by the limit), %d "
      "downloads\n",
      reloads, tally.certificates.load(), tally.certificateFailures.load(), limitFailures,
      tally.downloads.load());
  std::fflush(stdout);
}

}  // namespace
}  // namespace e2e
