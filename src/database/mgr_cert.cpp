#include <mutex>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "database/connection_pool.h"
#include "database/database.h"
#include "pipeline/plain_error.h"

namespace {

constexpr char kPrefix[] = "SOAP_URI: https://";
constexpr char kServicePath[] = "/axis/services/IHostRegistrationService\n";

// The current pool; dbLock is held (shared) only while the handle is copied.
std::shared_ptr<ConnectionPool> currentPool(const std::shared_ptr<ConnectionPool>& db,
                                            std::shared_mutex& dbLock) {
  std::shared_lock<std::shared_mutex> lock(dbLock);
  return db;
}

}  // namespace

void getMgrCert(ResponseWriter& writer, Request& request, std::shared_ptr<ConnectionPool>& db,
                std::shared_mutex& dbLock, const std::function<Error()>& connect,
                std::chrono::milliseconds wait) {
  // The limit starts now, so time spent waiting for dbLock or connecting
  // counts against it.
  const WaitLimit limit{std::chrono::steady_clock::now() + wait, &request.cancel};

  std::shared_ptr<ConnectionPool> pool = currentPool(db, dbLock);
  if (!pool) {
    // No lock is held here: connect takes dbLock exclusively itself.
    if (Error error = connect())
      logLine("Error connecting to database on request " + error.message());
    pool = currentPool(db, dbLock);
  }
  if (!pool) {
    logLine("Cannot retrieve mgrcert, no active database connection");
    writer.writeHeader(500);
    return;
  }

  std::vector<std::string> row;
  if (Error error = pool->queryRow(kMgrCertStatement, limit, 2, &row)) {
    logLine("Error retrieving certificate information: " + error.message());
    plainError(writer, "Error retrieving certificate information", 500);
    return;
  }
  const std::string& hostname = row[0];
  const std::string& cert = row[1];
  std::string body;
  body.reserve(sizeof kPrefix - 1 + hostname.size() + sizeof kServicePath - 1 + cert.size());
  body.append(kPrefix).append(hostname).append(kServicePath).append(cert);
  // One write: the listener sees the whole body and frames it (sniffed type,
  // Content-Length up to its buffer size).
  writer.write(body);
}
