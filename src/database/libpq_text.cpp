#include "database/libpq_text.h"

#include "base/log_escape.h"

namespace naj {

std::string libpqLogText(const char* text) {
  std::string line;
  if (text == nullptr) return line;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r') {
      while (p[1] == '\n' || p[1] == '\r' || p[1] == '\t') ++p;
      if (p[1] != '\0') line += ' ';
    } else {
      line += *p;
    }
  }
  return escapedForLog(line);
}

std::string connectionErrorText(const PGconn* conn) { return libpqLogText(PQerrorMessage(conn)); }

std::string serverErrorText(const char* severity, const char* message, const char* code) {
  return libpqLogText(severity) + ": " + libpqLogText(message) + " (SQLSTATE " +
         libpqLogText(code) + ")";
}

std::string resultErrorText(const PGresult* result) {
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* message = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (severity == nullptr || message == nullptr || code == nullptr) {
    return libpqLogText(PQresultErrorMessage(result));
  }
  return serverErrorText(severity, message, code);
}

}  // namespace naj
