#include "database/mgr_cert.h"

#include <string>
#include <vector>

#include "base/process_log.h"
#include "database/connection_pool.h"
#include "pipeline/plain_error.h"

namespace naj {

namespace {

constexpr char kPrefix[] = "SOAP_URI: https://";
constexpr char kServicePath[] = "/axis/services/IHostRegistrationService\n";

// Runs the statement on `pool`, and again on the pool that replaced it each
// time a reload closed the one in hand before the statement started there.
Task<Error> queryCertificate(std::shared_ptr<ConnectionPool> pool,
                             const std::shared_ptr<ConnectionPool>& db, DatabaseLock& dbLock,
                             const WaitLimit& limit, std::vector<std::string>* row) {
  for (;;) {
    Error error = co_await pool->queryRow(kMgrCertStatement, limit, 2, row);
    if (error.kind() != ErrorKind::kClosed) co_return error;
    // The reload that closed the pool holds dbLock until its own pool is in
    // place and checked.
    std::shared_ptr<ConnectionPool> next;
    if (Error late = co_await dbLock.copyShared(db, limit, &next)) co_return late;
    if (!next || next == pool) co_return error;
    pool = std::move(next);
  }
}

// What the database part of the answer found: the row, or that it failed
// (and has logged why).
struct CertificateLookup {
  enum class Outcome { kRow, kFailed, kNoPool };
  Outcome outcome = Outcome::kFailed;
  std::vector<std::string> row;
};

// The database work of one answer: the pool, connecting on the request when
// there is none, and the statement.
Task<CertificateLookup> lookUpCertificate(std::shared_ptr<ConnectionPool>& db, DatabaseLock& dbLock,
                                          const std::function<Task<Error>()>& connect,
                                          const WaitLimit& limit) {
  CertificateLookup lookup;
  auto fail = [&lookup](const Error& error) {
    logCertificateFailure(error);
    lookup.outcome = CertificateLookup::Outcome::kFailed;
    return std::move(lookup);
  };
  std::shared_ptr<ConnectionPool> pool;
  if (Error error = co_await dbLock.copyShared(db, limit, &pool)) co_return fail(error);
  if (!pool) {
    // No lock is held here: connect takes dbLock exclusively itself.
    if (Error error = co_await connect())
      logLine("Error connecting to database on request " + error.message());
    if (Error error = co_await dbLock.copyShared(db, limit, &pool)) co_return fail(error);
  }
  if (!pool) {
    logLine("Cannot retrieve mgrcert, no active database connection");
    lookup.outcome = CertificateLookup::Outcome::kNoPool;
    co_return lookup;
  }
  if (Error error = co_await queryCertificate(std::move(pool), db, dbLock, limit, &lookup.row)) {
    co_return fail(error);
  }
  lookup.outcome = CertificateLookup::Outcome::kRow;
  co_return lookup;
}

}  // namespace

void logCertificateFailure(const Error& error) {
  logLine("Error retrieving certificate information: " + error.message());
}

Task<> answerMgrCert(AnswerWriter& writer, Request& request, std::shared_ptr<ConnectionPool>& db,
                     DatabaseLock& dbLock, const std::function<Task<Error>()>& connect,
                     std::chrono::milliseconds wait) {
  // The limit starts now, so time spent waiting for dbLock or connecting
  // counts against it.
  const WaitLimit limit{std::chrono::steady_clock::now() + wait, &request.cancel};
  CertificateLookup lookup = co_await lookUpCertificate(db, dbLock, connect, limit);
  switch (lookup.outcome) {
    case CertificateLookup::Outcome::kFailed:
      plainError(writer, "Error retrieving certificate information", 500);
      co_return;
    case CertificateLookup::Outcome::kNoPool:
      writer.setStatus(500);
      co_return;
    case CertificateLookup::Outcome::kRow:
      break;
  }
  const std::string& hostname = lookup.row[0];
  const std::string& cert = lookup.row[1];
  std::string body;
  body.reserve(sizeof kPrefix - 1 + hostname.size() + sizeof kServicePath - 1 + cert.size());
  body.append(kPrefix).append(hostname).append(kServicePath).append(cert);
  // One write: the listener sees the whole body and frames it (sniffed type,
  // Content-Length up to its buffer size).
  writer.write(body);
}

}  // namespace naj
