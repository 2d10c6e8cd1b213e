#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace naj {

// The four configured values of a pool, each exactly as the configuration
// table gives it (spaces, quotes, backslashes and the empty text included).
struct DatabaseConfig {
  std::string user;
  std::string password;
  std::string host;
  std::string dbname;
};

// What the settings of a new connection depend on besides the configured
// values. The process's own sources come from processSettingsSources(); tests
// hand in their own.
struct SettingsSources {
  // The value of an environment variable, or nullptr when it is not set.
  std::function<const char*(const char*)> getEnv;
  // Whether the path names something that exists and is not a directory.
  std::function<bool(const std::string&)> isFile;
  // The permission bits of what the path names (symbolic links followed),
  // or -1 when nothing exists there.
  std::function<int(const std::string&)> fileMode;
  // Home directory of the account the service runs as; empty when unknown.
  std::string homeDir;
};

// A path that can never exist (/dev/null is not a directory). Given to libpq
// wherever it would otherwise fall back to a file of its own choosing:
// ~/.pgpass, ~/.postgresql/root.crt (whose mere presence turns "require" into
// chain verification) and ~/.postgresql/root.crl; a file setting with this
// value names no file. /dev/null itself would make libpq print a warning
// about a password file that is not a plain file.
inline constexpr char kNoFile[] = "/dev/null/naj-download-none";

// The one date style a connection asks for (PGDATESTYLE may only repeat it).
inline constexpr char kDateStyle[] = "ISO, MDY";

// The libpq parameters of one connection attempt plus the limit that the
// caller enforces itself (libpq applies connect_timeout only in its blocking
// connect).
struct ConnectionSettings {
  // Keyword/value pairs in the order they go to PQconnectStartParams.
  std::vector<std::pair<std::string, std::string>> parameters;
  // True when the first pair is a "dbname" carrying a connection string of
  // our own that sets some keywords to the empty text (see the .cpp); the
  // caller then passes expand_dbname=1. No configured or environment value
  // ever goes into that string.
  bool expandFirstDbname = false;
  // Seconds that connect, TLS, start-up and authentication together may
  // take; 0 for no limit.
  int connectTimeoutSeconds = 0;

  // The value given for `keyword` (the last one), or nullptr.
  const std::string* find(const std::string& keyword) const;
};

// Works out the settings of one new connection: the defaults, the honoured
// PostgreSQL environment variables, then the configured values, which always
// win. Every keyword through which libpq would consult the environment or a
// file of its own gets an explicit value, so libpq's own defaults cannot
// change the connection. Fails with "setting <NAME> not supported" while a
// refused variable is set (checked first, before anything else), and when
// PGDATESTYLE, PGCLIENTENCODING, PGCONNECT_TIMEOUT or PGPORT hold a value
// that cannot be honoured, when the user name is empty, and when a client
// certificate would be presented with a key file that grants any access to
// group or others. A variable set to the empty text counts as set. Pure
// apart from `sources`.
//
// The start-up message then carries user, database, client_encoding "UTF8",
// application_name when PGAPPNAME is set, and options only when PGOPTIONS is
// set (and not empty), with its value as it stands. datestyle, timezone and
// geqo are not among the keywords: libpq adds them from the process
// environment itself (see prepareLibpqEnvironment), so `sources` must be the
// process environment, or agree with it, on PGDATESTYLE, PGTZ and PGGEQO.
Error resolveConnectionSettings(const DatabaseConfig& config, const SettingsSources& sources,
                                ConnectionSettings* out);

// The process environment, the file system and the effective user's home
// directory (from the password database).
SettingsSources processSettingsSources();

// Whether a PGCLIENTENCODING value names UTF-8: "UTF8" or "unicode" in any
// letter case once every character that is not an ASCII letter or digit is
// dropped ("utf-8", "Unicode", "UTF_8").
bool isUtf8EncodingName(const std::string& name);

}  // namespace naj
