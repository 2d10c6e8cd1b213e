#include "database/connection_settings.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/decimal.h"
#include "base/log_escape.h"

namespace naj {

namespace {

// Variables whose settings the service does not support. While one is set,
// every connection attempt fails; they are checked before anything else.
constexpr const char* kRefusedVariables[] = {
    "PGHOSTADDR",   "PGSERVICE", "PGSERVICEFILE", "PGREALM",     "PGREQUIRESSL", "PGREQUIREPEER",
    "PGKRBSRVNAME", "PGGSSLIB",  "PGSSLCRL",      "PGLOCALEDIR", "PGSYSCONFDIR",
};

constexpr char kDefaultPort[] = "5432";

// The value of a variable, or nullptr when it is not set. A variable set to
// the empty text is set: like any other value it overrides the default, and
// where the empty text cannot be honoured the attempt fails.
const char* envValue(const SettingsSources& sources, const char* name) {
  return sources.getEnv(name);
}

// A path given to libpq for a file named by a variable. libpq takes an empty
// path for "not given" and would look for a default file of its own, while a
// file named by the empty text exists nowhere.
std::string filePath(const char* value) { return value[0] != '\0' ? value : kNoFile; }

// Parses a PGCONNECT_TIMEOUT value: a whole number of seconds, at most a
// year, with an optional plus sign before the digits.
bool parseSeconds(std::string_view text, int* seconds) {
  constexpr std::uint64_t kLongest = 24 * 3600 * 365;
  if (text.starts_with('+')) text.remove_prefix(1);
  const std::optional<std::uint64_t> value = parseDecimal<std::uint64_t>(text);
  if (!value || *value > kLongest) return false;
  *seconds = static_cast<int>(*value);
  return true;
}

}  // namespace

const std::string* ConnectionSettings::find(const std::string& keyword) const {
  const std::string* found = nullptr;
  for (const auto& [key, value] : parameters) {
    if (key == keyword) found = &value;
  }
  return found;
}

bool isUtf8EncodingName(const std::string& name) {
  std::string letters;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && std::isalnum(u)) letters += static_cast<char>(std::tolower(u));
  }
  return letters == "utf8" || letters == "unicode";
}

namespace {

using Parameters = std::vector<std::pair<std::string, std::string>>;
// Keywords that must reach libpq as the empty text (see prependEmptyValues).
using EmptyKeywords = std::vector<const char*>;

// The environment as a whole: no refused variable is set (checked first), and
// the variables that are honoured hold values that can be. Sets the connect
// limit from PGCONNECT_TIMEOUT and `*port` to PGPORT (nullptr when unset).
Error checkEnvironment(const SettingsSources& sources, int* timeoutSeconds, const char** port) {
  for (const char* name : kRefusedVariables) {
    if (sources.getEnv(name) != nullptr) {
      return Error(std::string("setting ") + name + " not supported");
    }
  }
  if (const char* dateStyle = sources.getEnv("PGDATESTYLE");
      dateStyle != nullptr && std::string(dateStyle) != kDateStyle) {
    return Error("setting datestyle must be absent or \"ISO, MDY\", not " +
                 quotedForLog(dateStyle));
  }
  if (const char* encoding = sources.getEnv("PGCLIENTENCODING");
      encoding != nullptr && !isUtf8EncodingName(encoding)) {
    return Error("setting client_encoding must be absent or \"UTF8\", not " +
                 quotedForLog(encoding));
  }
  if (const char* timeout = envValue(sources, "PGCONNECT_TIMEOUT");
      timeout != nullptr && !parseSeconds(timeout, timeoutSeconds)) {
    return Error("invalid connect_timeout value " + quotedForLog(timeout) +
                 ": not a whole number of seconds");
  }
  // libpq would use its default port for an empty one.
  *port = envValue(sources, "PGPORT");
  if (*port != nullptr && (*port)[0] == '\0') {
    return Error("invalid integer value \"\" for connection option \"port\"");
  }
  return Error();
}

// Where and as whom: host, port, user, password and database name, and no
// password file. Returns whether the host is a Unix-domain socket folder.
// REQUIRES: the user name is not empty.
bool appendCredentials(const DatabaseConfig& config, const char* port, Parameters* parameters,
                       EmptyKeywords* emptyKeywords) {
  // An empty password is never sent, and a server that asks for one refuses
  // the login; for an empty database name libpq uses the user name, as the
  // server would.
  if (config.password.empty()) emptyKeywords->push_back("password");
  if (config.dbname.empty()) emptyKeywords->push_back("dbname");
  // libpq would take an empty host as its default socket folder; an empty
  // host reached over TCP is the local host.
  const std::string host = config.host.empty() ? "localhost" : config.host;
  parameters->emplace_back("host", host);
  parameters->emplace_back("port", port != nullptr ? port : kDefaultPort);
  parameters->emplace_back("user", config.user);
  if (!config.password.empty()) parameters->emplace_back("password", config.password);
  if (!config.dbname.empty()) parameters->emplace_back("dbname", config.dbname);
  // A password is always configured, so no password file is consulted.
  parameters->emplace_back("passfile", kNoFile);
  return host[0] == '/';
}

// TLS: the mode, the trusted roots, the client certificate and its key, and
// the protocol bounds. "require" does not verify the server; a trusted-roots
// file that exists turns on chain verification without the host name check,
// which is libpq's "verify-ca". Unix sockets carry no TLS. Fails when a
// client certificate would be presented with a key file that grants any
// access to group or others.
Error appendTls(const SettingsSources& sources, bool unixSocket, Parameters* parameters) {
  const char* rootCert = envValue(sources, "PGSSLROOTCERT");
  const bool verifyChain = rootCert != nullptr && sources.isFile(rootCert);
  parameters->emplace_back("sslmode", unixSocket    ? "disable"
                                      : verifyChain ? "verify-ca"
                                                    : "require");
  parameters->emplace_back("sslrootcert", verifyChain ? std::string(rootCert) : kNoFile);
  const std::string clientDir =
      sources.homeDir.empty() ? std::string() : sources.homeDir + "/.postgresql/";
  const char* cert = envValue(sources, "PGSSLCERT");
  const char* key = envValue(sources, "PGSSLKEY");
  const std::string certPath = cert != nullptr      ? filePath(cert)
                               : !clientDir.empty() ? clientDir + "postgresql.crt"
                                                    : kNoFile;
  const std::string keyPath = key != nullptr       ? filePath(key)
                              : !clientDir.empty() ? clientDir + "postgresql.key"
                                                   : kNoFile;
  // A certificate is presented when its file exists, and then its key is
  // read. A key that others may read is refused here: libpq itself would
  // accept one readable by root's group when root owns it.
  if (!unixSocket && sources.isFile(certPath)) {
    int mode = sources.fileMode(keyPath);
    if (mode >= 0 && (mode & 077) != 0) {
      return Error("private key file " + quotedForLog(keyPath) +
                   " has group or world access; permissions should be u=rw (0600) or less");
    }
  }
  parameters->emplace_back("sslcert", certPath);
  parameters->emplace_back("sslkey", keyPath);
  parameters->emplace_back("sslcrl", kNoFile);
  parameters->emplace_back("sslcrldir", kNoFile);
  parameters->emplace_back("sslcompression", "0");
  parameters->emplace_back("sslsni", "1");
  parameters->emplace_back("ssl_min_protocol_version", "TLSv1.2");
  parameters->emplace_back("ssl_max_protocol_version", "TLSv1.3");
  parameters->emplace_back("gssencmode", "disable");
  // SASL is answered with SCRAM-SHA-256, never the channel-binding variant.
  parameters->emplace_back("channel_binding", "disable");
  return Error();
}

// The session: client encoding, application name and the server options of
// PGOPTIONS, nothing else. A setting given in "options" would be a problem
// behind a connection pooler: the pooler may refuse that start-up parameter
// (PgBouncer does), and one that passes it on leaves the setting on a server
// connection that it later hands to other clients. datestyle, timezone and
// geqo go as start-up parameters of their own, which libpq takes from the
// process environment (prepareLibpqEnvironment puts PGDATESTYLE there).
// extra_float_digits is not sent at all: libpq has no way to send it as a
// parameter of its own, a SET would leak to the pooler's other clients, and
// the service reads text columns only, on which it has no effect.
void appendSessionSettings(const SettingsSources& sources, Parameters* parameters,
                           EmptyKeywords* emptyKeywords) {
  parameters->emplace_back("client_encoding", "UTF8");
  if (const char* appName = envValue(sources, "PGAPPNAME")) {
    parameters->emplace_back("application_name", appName);
  }
  // Unset, "options" is the empty text, so that libpq reads no PGOPTIONS of
  // its own and sends no options at all.
  const char* options = envValue(sources, "PGOPTIONS");
  if (options == nullptr || options[0] == '\0') {
    emptyKeywords->push_back("options");
  } else {
    parameters->emplace_back("options", options);
  }
}

// libpq treats an empty value in the keyword arrays as "not given" and then
// reads the keyword's environment variable. An empty text set through a
// connection string stays empty, so empty values travel in a leading
// connection string of our own, which holds nothing else.
void prependEmptyValues(const EmptyKeywords& emptyKeywords, ConnectionSettings* settings) {
  if (emptyKeywords.empty()) return;
  std::string emptyValues;
  for (const char* keyword : emptyKeywords) {
    if (!emptyValues.empty()) emptyValues += ' ';
    emptyValues += std::string(keyword) + "=''";
  }
  settings->parameters.insert(settings->parameters.begin(), {"dbname", emptyValues});
  settings->expandFirstDbname = true;
}

}  // namespace

Error resolveConnectionSettings(const DatabaseConfig& config, const SettingsSources& sources,
                                ConnectionSettings* out) {
  int timeoutSeconds = 0;
  const char* port = nullptr;
  if (Error error = checkEnvironment(sources, &timeoutSeconds, &port)) return error;
  // libpq would put the operating system's user name in place of an empty
  // one; the server refuses a start-up without a user name, so fail here.
  if (config.user.empty()) {
    return Error("no PostgreSQL user name specified in startup packet");
  }

  ConnectionSettings settings;
  settings.connectTimeoutSeconds = timeoutSeconds;
  EmptyKeywords emptyKeywords;
  const bool unixSocket = appendCredentials(config, port, &settings.parameters, &emptyKeywords);
  if (Error error = appendTls(sources, unixSocket, &settings.parameters)) return error;
  settings.parameters.emplace_back("target_session_attrs", "any");
  settings.parameters.emplace_back("connect_timeout", std::to_string(timeoutSeconds));
  appendSessionSettings(sources, &settings.parameters, &emptyKeywords);
  prependEmptyValues(emptyKeywords, &settings);

  *out = std::move(settings);
  return Error();
}

SettingsSources processSettingsSources() {
  SettingsSources sources;
  sources.getEnv = [](const char* name) -> const char* { return std::getenv(name); };
  sources.isFile = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
  };
  sources.fileMode = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  };
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    sources.homeDir = found->pw_dir;
  }
  return sources;
}

}  // namespace naj
