#include "database/mgr_cert.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/process_log.h"
#include "database/connection_pool.h"
#include "http/blocking_work.h"
#include "pipeline/plain_error.h"

namespace naj {

namespace {

constexpr char kPrefix[] = "SOAP_URI: https://";
constexpr char kServicePath[] = "/axis/services/IHostRegistrationService\n";

// Copies the current pool into *pool, holding dbLock shared only for the
// copy. The wait for the lock ends with the limit's deadline: a reload that
// holds the lock while it connects never keeps a request past its limit.
Error currentPool(const std::shared_ptr<ConnectionPool>& db, std::shared_timed_mutex& dbLock,
                  const WaitLimit& limit, std::shared_ptr<ConnectionPool>* pool) {
  std::shared_lock<std::shared_timed_mutex> lock(dbLock, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (!limit.deadline) {
      lock.lock();
    } else {
      // The wait is given on the wall clock: that timed wait of the lock is
      // the one ThreadSanitizer knows (it misses the steady-clock variant and
      // would report the read of `db` below as a race). A clock step during
      // the wait, which lasts a second at most, moves its end by the step.
      auto left = *limit.deadline - std::chrono::steady_clock::now();
      if (!lock.try_lock_until(std::chrono::system_clock::now() + left)) {
        return Error("context deadline exceeded");
      }
    }
  }
  *pool = db;
  return Error();
}

// Runs the statement on `pool`, and again on the pool that replaced it each
// time a reload closed the one in hand before the statement started there.
Error queryCertificate(std::shared_ptr<ConnectionPool> pool,
                       const std::shared_ptr<ConnectionPool>& db, std::shared_timed_mutex& dbLock,
                       const WaitLimit& limit, std::vector<std::string>* row) {
  for (;;) {
    bool closedBeforeStart = false;
    Error error = pool->queryRow(kMgrCertStatement, limit, 2, row, &closedBeforeStart);
    if (!closedBeforeStart) return error;
    // The reload that closed the pool holds dbLock until its own pool is in
    // place and checked.
    std::shared_ptr<ConnectionPool> next;
    if (Error late = currentPool(db, dbLock, limit, &next)) return late;
    if (!next || next == pool) return error;
    pool = std::move(next);
  }
}

}  // namespace

namespace {

// What the blocking part of the answer found: the row, or that it failed
// (and has logged why).
struct CertificateLookup {
  enum class Outcome { kRow, kFailed, kNoPool };
  Outcome outcome = Outcome::kFailed;
  std::vector<std::string> row;
};

// The database work of one answer, on a thread for blocking work: the pool,
// connecting on the request when there is none, and the statement.
CertificateLookup lookUpCertificate(std::shared_ptr<ConnectionPool>& db,
                                    std::shared_timed_mutex& dbLock,
                                    const std::function<Error()>& connect, const WaitLimit& limit) {
  CertificateLookup lookup;
  auto fail = [&lookup](const Error& error) {
    logLine("Error retrieving certificate information: " + error.message());
    lookup.outcome = CertificateLookup::Outcome::kFailed;
    return lookup;
  };
  std::shared_ptr<ConnectionPool> pool;
  if (Error error = currentPool(db, dbLock, limit, &pool)) return fail(error);
  if (!pool) {
    // No lock is held here: connect takes dbLock exclusively itself.
    if (Error error = connect())
      logLine("Error connecting to database on request " + error.message());
    if (Error error = currentPool(db, dbLock, limit, &pool)) return fail(error);
  }
  if (!pool) {
    logLine("Cannot retrieve mgrcert, no active database connection");
    lookup.outcome = CertificateLookup::Outcome::kNoPool;
    return lookup;
  }
  if (Error error = queryCertificate(std::move(pool), db, dbLock, limit, &lookup.row)) {
    return fail(error);
  }
  lookup.outcome = CertificateLookup::Outcome::kRow;
  return lookup;
}

}  // namespace

Task<> answerMgrCert(ResponseWriter& writer, Request& request, std::shared_ptr<ConnectionPool>& db,
                     std::shared_timed_mutex& dbLock, const std::function<Error()>& connect,
                     std::chrono::milliseconds wait) {
  // The limit starts now, so time spent waiting for dbLock or connecting
  // counts against it.
  const WaitLimit limit{std::chrono::steady_clock::now() + wait, &request.cancel};
  // The pool's waits block their thread, so they run apart from the loop,
  // which serves other connections meanwhile.
  CertificateLookup lookup = co_await BlockingCall<CertificateLookup>(
      [&] { return lookUpCertificate(db, dbLock, connect, limit); }, &request.cancel);
  switch (lookup.outcome) {
    case CertificateLookup::Outcome::kFailed:
      plainError(writer, "Error retrieving certificate information", 500);
      co_return;
    case CertificateLookup::Outcome::kNoPool:
      writer.writeHeader(500);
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
