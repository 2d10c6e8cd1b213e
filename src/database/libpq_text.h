#pragma once

#include <libpq-fe.h>

#include <string>

namespace naj {

// Error texts of the PostgreSQL client, as they reach the process log: one
// line each, without libpq's trailing line feed. libpq never puts the
// password into them.

// The connection's last error (a failed connect or a broken connection).
std::string connectionErrorText(const PGconn* conn);

// A failed statement's error: "<severity>: <message> (SQLSTATE <code>)" for
// an error that the server reported, libpq's own text otherwise.
std::string resultErrorText(const PGresult* result);

// `text` on one line: every line end, with the tabs that follow it, becomes
// a single blank, and trailing line ends are dropped.
std::string oneLine(const char* text);

}  // namespace naj
