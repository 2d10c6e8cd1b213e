#pragma once

#include <libpq-fe.h>

#include <string>

namespace naj {

// Error texts of the PostgreSQL client, as they reach the process log: one
// line each, without libpq's trailing line feed. libpq never puts the
// password into them. Everything in them comes from outside (libpq's own
// words around the server's, a host name, a user name), so each is a
// libpqLogText.

// The connection's last error (a failed connect or a broken connection).
std::string connectionErrorText(const PGconn* conn);

// A failed statement's error: serverErrorText of the fields the server
// reported, libpq's own text otherwise.
std::string resultErrorText(const PGresult* result);

// "<severity>: <message> (SQLSTATE <code>)", each of the three a
// libpqLogText: a server chooses them all, so none of them is trusted to be
// one line or plain text.
std::string serverErrorText(const char* severity, const char* message, const char* code);

// A text of libpq or of the server on one line of the log: libpq's line
// layout folded (every line end, with the tabs that follow it, becomes a
// single blank, and trailing line ends are dropped), then escaped by the
// log's rule (base/log_escape.h), so that no other character can end the
// line or start one. Printable text other than a double quote or a backslash
// comes through unchanged. A null text is the empty text.
std::string libpqLogText(const char* text);

}  // namespace naj
