// The service record shared by request threads and reloads, in one process:
// the published configuration table and catalog set, and the pool in `db`
// replaced under dbLock while certificate requests read it. Built with
// ThreadSanitizer by scripts/test.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "service/service.h"
#include "support/eventually.h"
#include "support/exclusive_hold.h"
#include "support/postgres/postgres_server.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "support/stderr_capture.h"

namespace {
using namespace naj;
}  // namespace

// Present only in sanitizer builds: sends reports to the given descriptor.
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

// Read by AddressSanitizer at start: a frame that has returned stays
// poisoned, so a coroutine that reads a caller's local or temporary after
// the caller returned (a reference kept across a wait) is reported.
extern "C" const char* __asan_default_options() { return "detect_stack_use_after_return=1"; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const char kWorkingConfig[] =
    "PTBASE=naj\nPGHOST=127.0.0.1\nDBUSER=naj_scram\nDBPASS=scram-secret\n";
const char kCertificateBody[] =
    "SOAP_URI: https://manager.example.test/axis/services/IHostRegistrationService\n"
    "-----BEGIN CERTIFICATE-----\nTUFOQUdFUg==\n-----END CERTIFICATE-----\n";
const char kCertificateError[] = "Error retrieving certificate information\n";

std::shared_ptr<const PropertyTable> table(const std::string& text) {
  auto parsed = std::make_shared<PropertyTable>();
  Error error = parseProperties(text, parsed.get());
  EXPECT_FALSE(error) << error.message();
  return parsed;
}

Request getRequest(const std::string& target) {
  Request request;
  request.method = "GET";
  request.target = target;
  request.url.path = target;
  return request;
}

void writeCatalogFile(const std::string& path, const std::string& filename) {
  std::ofstream(path) << "<brandedDriver><filename>" << filename << "</filename></brandedDriver>";
}

// The messages of the captured log lines that begin with `prefix`, without it.
std::vector<std::string> messagesAfter(const std::string& log, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(' ', line.find(' ') + 1);  // after "YYYY/MM/DD HH:MM:SS"
    if (at != std::string::npos && line.compare(at + 1, prefix.size(), prefix) == 0) {
      found.push_back(line.substr(at + 1 + prefix.size()));
    }
  }
  return found;
}

// While the log is captured, a sanitizer report still reaches the real
// standard error.
void keepSanitizerReportsVisible() {
  static const int reportFd = ::dup(STDERR_FILENO);
  if (__sanitizer_set_report_fd != nullptr) {
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(reportFd)));
  }
}

// A connect that had to wait for dbLock reads the table that was published
// while it waited, not the one current when it was called.
TEST(ServiceRecord, ConnectReadsTheTableOnlyOnceItHoldsTheLock) {
  REQUIRE_POSTGRES();
  service record(fixedInputPaths());  // which it never reads here
  record.props.publish(table(kWorkingConfig));
  ExclusiveHold hold(record.dbLock);
  Error result;
  std::thread connect([&] { result = record.initDbConnection(); });
  ASSERT_TRUE(eventually([&] { return record.dbLock.waitingCount() == 1; }))
      << "the connect does not wait for the lock";
  record.props.publish(table("PGHOST=127.0.0.1\n"));
  hold.unlock();
  connect.join();
  EXPECT_EQ(result.message(), "Failed to read database name");
  EXPECT_FALSE(record.db) << "connected with the table that had been replaced";
}

// A certificate request that finds no pool connects on its loop; when
// another run holds dbLock by then, the request's connect waits for it, and
// then connects with the service's pool bounds (which it reads only after
// that wait).
TEST(ServiceRecord, ARequestConnectsAfterWaitingForAnotherRunToLetGoOfTheLock) {
  REQUIRE_POSTGRES();
  keepSanitizerReportsVisible();
  StderrCapture log;
  service record(fixedInputPaths());  // which it never reads here
  record.props.publish(table(kWorkingConfig));
  ExclusiveHold first(record.dbLock);
  Request request = getRequest("/download/mgrcert");
  RecordingWriter writer;
  Clock::time_point start = Clock::now();
  std::thread answer([&] { runOnLoop([&] { return record.getMgrCert(writer, request); }); });
  // The request waits to read `db`, and a second run queues behind it: the
  // first run's end lets the request read (no pool yet) and hands the lock to
  // the second, so the request's connect finds it held.
  ASSERT_TRUE(eventually([&] { return record.dbLock.waitingCount() == 1; }));
  std::unique_ptr<ExclusiveHold> second;
  std::thread secondRun([&] { second = std::make_unique<ExclusiveHold>(record.dbLock); });
  ASSERT_TRUE(eventually([&] { return record.dbLock.waitingCount() == 2; }));
  first.unlock();
  secondRun.join();
  ASSERT_TRUE(eventually([&] { return record.dbLock.waitingCount() == 1; }))
      << "the request's connect does not wait for the second run";
  second->unlock();
  answer.join();

  EXPECT_TRUE(record.db) << "the request's connect opened no pool";
  std::string text = log.text();
  EXPECT_EQ(messagesAfter(text, "Error connecting to database on request").size(), 0u) << text;
  EXPECT_EQ(messagesAfter(text, "Connected to database").size(), 1u) << text;
  // The answer itself has the request's 1 s limit: past it, 500 is right.
  if (writer.status != 200 || writer.body != kCertificateBody) {
    EXPECT_TRUE(Clock::now() - start >= 1s && writer.status == 500 &&
                writer.body == kCertificateError)
        << writer.status << ": " << writer.body;
  }
}

// Reloads replace props, driverMap and db again and again (with a second
// connecting thread, as when the start-up's run overlaps a reload) while
// certificate and download requests run. A listed name is never refused,
// every table a reader sees is whole and no older than the one before, and
// a certificate request fails only when its 1 s limit passed: one whose pool
// a reload closed before its statement started runs on the new pool.
TEST(ServiceRecord, RequestsRunWhileReloadsReplaceEveryField) {
  REQUIRE_POSTGRES();
  std::string pattern = (fs::temp_directory_path() / "service-concurrency-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string root = pattern;
  const std::string catalogDir = root + "/catalog/";
  const std::string driverDir = root + "/";
  fs::create_directory(catalogDir);
  for (int i = 0; i < 10; ++i) {
    writeCatalogFile(catalogDir + "early" + std::to_string(i) + ".xml",
                     "early" + std::to_string(i) + ".exe");
  }
  // Last in byte order: a set published half-built would lack it.
  writeCatalogFile(catalogDir + "kept.xml", "kept.exe");
  std::ofstream(driverDir + "kept.exe") << "kept";
  std::ofstream(driverDir + "flip.exe") << "flip";

  keepSanitizerReportsVisible();
  StderrCapture log;
  service record(InputPaths{root + "/najdb.conf", catalogDir, driverDir});
  auto configuration = [](int generation) {
    std::string value = std::to_string(generation);
    return table(std::string(kWorkingConfig) + "GEN=" + value + "\nGEN_COPY=" + value + "\n");
  };
  record.props.publish(configuration(0));
  ASSERT_FALSE(loadDriverCatalog(catalogDir, record.driverMap));
  ASSERT_FALSE(record.initDbConnection());

  std::atomic<bool> done{false};
  std::mutex faultsLock;
  std::vector<std::string> faults;  // guarded by faultsLock
  auto fault = [&](const std::string& text) {
    std::lock_guard lock(faultsLock);
    faults.push_back(text);
  };
  std::atomic<int> certificates{0}, slowCertificateFailures{0}, downloads{0}, tableReads{0};

  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        Request request = getRequest("/download/mgrcert");
        RecordingWriter writer;
        Clock::time_point start = Clock::now();
        runOnLoop([&] { return record.getMgrCert(writer, request); });
        if (writer.status == 200 && writer.body == kCertificateBody) {
          ++certificates;
        } else if (writer.status == 500 && writer.body == kCertificateError) {
          if (Clock::now() - start >= 1s) ++slowCertificateFailures;
        } else {
          fault("certificate answer " + std::to_string(writer.status) + ": " + writer.body);
        }
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!done) {
        for (std::string name : {"kept.exe", "flip.exe"}) {
          Request request = getRequest("/download/driver/" + name);
          request.vars = {{"driverFilename", name}};
          RecordingWriter writer;
          finished(record.getDriverFile(writer, request));
          bool granted = writer.status == 200 && writer.body == name.substr(0, 4);
          bool refused = writer.status == 404 && writer.body.empty();
          if (!granted && !(refused && name == "flip.exe")) {
            fault(name + " answered " + std::to_string(writer.status));
          }
        }
        ++downloads;
      }
    });
  }
  threads.emplace_back([&] {
    long last = -1;
    while (!done) {
      std::shared_ptr<const PropertyTable> current = record.props.load();
      const std::string* generation = current->lookup("GEN");
      const std::string* copy = current->lookup("GEN_COPY");
      if (generation == nullptr || copy == nullptr || *generation != *copy) {
        fault("a configuration table seen incomplete");
      } else if (std::stol(*generation) < last) {
        fault("an older configuration table seen after a newer one");
      } else {
        last = std::stol(*generation);
      }
      ++tableReads;
    }
  });
  const int overlappingConnects = 10;
  std::thread overlapping([&] {
    for (int i = 0; i < overlappingConnects; ++i) {
      if (Error error = record.initDbConnection()) fault("overlapping connect: " + error.message());
      std::this_thread::sleep_for(20ms);
    }
  });
  const int reloads = 30;
  bool flipListed = false;
  for (int generation = 1; generation <= reloads; ++generation) {
    record.props.publish(configuration(generation));
    flipListed = !flipListed;
    if (flipListed) {
      writeCatalogFile(catalogDir + "flip.xml", "flip.exe");
    } else {
      fs::remove(catalogDir + "flip.xml");
    }
    if (Error error = loadDriverCatalog(catalogDir, record.driverMap)) fault(error.message());
    if (Error error = record.initDbConnection()) fault("reload connect: " + error.message());
  }
  overlapping.join();
  done = true;
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_GT(certificates.load(), 0);
  EXPECT_GT(downloads.load(), 0);
  EXPECT_GT(tableReads.load(), 0);

  std::string text = log.text();
  int deadlines = 0;
  for (const std::string& cause :
       messagesAfter(text, "Error retrieving certificate information: ")) {
    if (cause == "context deadline exceeded") {
      ++deadlines;
    } else {
      ADD_FAILURE() << "not a failure the pool allows: " << cause;
    }
  }
  EXPECT_LE(deadlines, slowCertificateFailures.load()) << "a deadline failure came before 1 s";
  EXPECT_EQ(messagesAfter(text, "Error connecting to database on request").size(), 0u);
  EXPECT_EQ(messagesAfter(text, "Cannot retrieve mgrcert").size(), 0u);
  EXPECT_EQ(messagesAfter(text, "Connected to database").size(),
            static_cast<size_t>(1 + reloads + overlappingConnects));

  // The last published set holds flip.exe exactly when the last scan saw it.
  Request request = getRequest("/download/driver/flip.exe");
  request.vars = {{"driverFilename", "flip.exe"}};
  RecordingWriter writer;
  finished(record.getDriverFile(writer, request));
  EXPECT_EQ(writer.status, flipListed ? 200 : 404);
  fs::remove_all(root);
}

}  // namespace
