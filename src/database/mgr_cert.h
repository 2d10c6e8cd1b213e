#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "database/connection_pool.h"
#include "database/database_lock.h"
#include "http/answer_writer.h"
#include "http/request.h"

namespace naj {

// The one statement of the certificate answer.
inline constexpr char kMgrCertStatement[] =
    "select inviteurl, activationcertificate from naj_config.globaloptions;";

// The certificate answer of /download/mgrcert (the service's getMgrCert).
// `connect` runs the service's initDbConnection when no pool exists; `wait`
// bounds the database work, waiting for `dbLock` included. A request whose
// statement had not started when a reload closed its pool runs on the pool
// that replaced it. Everything waits on the caller's event loop.
Task<> answerMgrCert(AnswerWriter& writer, Request& request, std::shared_ptr<ConnectionPool>& db,
                     DatabaseLock& dbLock, const std::function<Task<Error>()>& connect,
                     std::chrono::milliseconds wait);

// The process-log line of a certificate that could not be retrieved:
// "Error retrieving certificate information: <error>". The answer logs it;
// naj-download-check logs it for its own run of the statement.
void logCertificateFailure(const Error& error);

}  // namespace naj
