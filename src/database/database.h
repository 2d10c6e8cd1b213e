#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "base/error.h"
#include "base/published.h"
#include "config/properties.h"
#include "database/connection_pool.h"
#include "http/request.h"
#include "http/response_writer.h"

// The one statement of the certificate answer.
inline constexpr char kMgrCertStatement[] =
    "select inviteurl, activationcertificate from naj_config.globaloptions;";

// The four configured values of a pool: PTBASE, PGHOST, DBUSER and DBPASS of
// `table`, looked up in that order. Fails with "Failed to read database
// name", "... host", "... user" or "... pass" for the first key the table
// lacks (a null table lacks every key), leaving `out` untouched.
Error readDatabaseConfig(const PropertyTable* table, DatabaseConfig* out);

// Opens a new pool from PTBASE, PGHOST, DBUSER and DBPASS of `props` and
// checks it with a ping, holding `dbLock` exclusively throughout; the
// previous pool in `db` is closed first. Logs "Closing previous database
// connection", "Connecting to database: <host>", "Connected to database".
// REQUIRES: the calling thread holds `dbLock` in neither mode.
Error initDbConnection(const std::shared_ptr<const PropertyTable>& props,
                       std::shared_ptr<ConnectionPool>& db, std::shared_mutex& dbLock);
// The same, but the table is taken from `props` only once `dbLock` is held:
// of two runs that overlap (the start-up's and a reload's), the one that
// connects second uses the table published last, so `db` never ends up with
// an older configuration than `props` holds.
Error initDbConnection(const Published<PropertyTable>& props, std::shared_ptr<ConnectionPool>& db,
                       std::shared_mutex& dbLock);

// The certificate answer of /download/mgrcert. `connect` runs the service's
// initDbConnection when no pool exists; `wait` bounds the database work.
void getMgrCert(ResponseWriter& writer, Request& request, std::shared_ptr<ConnectionPool>& db,
                std::shared_mutex& dbLock, const std::function<Error()>& connect,
                std::chrono::milliseconds wait);
