/*
 * Checks what resolveConnectionSettings makes of a configuration and a set of environment
 * variables: the keywords and values meant for libpq, or the text of an error. The tests fill a
 * FakeSources, which hands the resolver a made-up environment, file list and home directory in
 * place of the real ones, and read the outcome through resolved, errorOf and valueOf. The last two
 * tests bring in libpq itself: one walks its list of options to find variables it would read on
 * its own, the other starts a connection and asks which values it holds. That one changes the
 * process environment, so it removes its variables again at the end.
 */
#include "database/connection_settings.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "database/new_connection.h"

namespace {

using namespace naj;

// Settings sources of the test's own: an environment, the files that exist
// and a home directory.
struct FakeSources {
  // A variable that is present with an empty value differs from one that is missing: the first
  // yields a pointer to "", the second nullptr.
  std::map<std::string, std::string> env;
  // Full paths, matched exactly; a path that is not in here does not exist, whatever `modes` says
  // about it.
  std::set<std::string> files;
  std::map<std::string, int> modes;  // of files; 0600 when not listed
  std::string home = "/home/naj";

  // The callbacks capture `this` and getEnv returns pointers into `env`, so the FakeSources must
  // outlive the result and `env` must not change while such a pointer is in use. The helpers below
  // keep to this by using the result within one call.
  SettingsSources sources() const {
    SettingsSources result;
    result.getEnv = [this](const char* name) -> const char* {
      auto found = env.find(name);
      return found == env.end() ? nullptr : found->second.c_str();
    };
    result.isFile = [this](const std::string& path) { return files.count(path) > 0; };
    result.fileMode = [this](const std::string& path) {
      // -1 stands for a file that does not exist, so a missing key file cannot be mistaken for one
      // with some permission bits set.
      if (files.count(path) == 0) return -1;
      auto found = modes.find(path);
      return found == modes.end() ? 0600 : found->second;
    };
    // Copied, unlike the callbacks, which look at the fake's current content when called.
    result.homeDir = home;
    return result;
  }
};

// Spaces, a single quote and a backslash are the characters that need quoting in a libpq
// connection string, so a value that was pasted into one unescaped would come out changed.
const DatabaseConfig kConfig{"naj user", "pa ss'wo\\rd", "db.example.test", "naj db"};

// For input that must be accepted. An error fails the test but does not end it, and the settings
// are still returned, so the checks that follow run on whatever was filled in.
ConnectionSettings resolved(const DatabaseConfig& config, const FakeSources& fake) {
  ConnectionSettings settings;
  Error error = resolveConnectionSettings(config, fake.sources(), &settings);
  EXPECT_FALSE(error) << error.message();
  return settings;
}

// The error text, or the empty string when the settings were accepted; tests compare with "" to
// mean success.
std::string errorOf(const FakeSources& fake, const DatabaseConfig& config = kConfig) {
  ConnectionSettings settings;
  return resolveConnectionSettings(config, fake.sources(), &settings).message();
}

// The marker keeps a keyword that is not in the list apart from one that is there with an empty
// value, a difference several tests depend on.
std::string valueOf(const ConnectionSettings& settings, const char* keyword) {
  const std::string* value = settings.find(keyword);
  return value != nullptr ? *value : "<absent>";
}

TEST(ConnectionSettings, ConfiguredValuesGoWholeAndWinOverTheEnvironment) {
  FakeSources fake;
  // Each configured field has a rival here, and PGSSLMODE tries to turn TLS off; none of them may
  // show up in the result.
  fake.env = {{"PGHOST", "env-host"},
              {"PGUSER", "env-user"},
              {"PGPASSWORD", "env-secret"},
              {"PGDATABASE", "env-db"},
              {"PGSSLMODE", "disable"}};
  ConnectionSettings settings = resolved(kConfig, fake);
  EXPECT_EQ(valueOf(settings, "host"), "db.example.test");
  EXPECT_EQ(valueOf(settings, "user"), "naj user");
  EXPECT_EQ(valueOf(settings, "password"), "pa ss'wo\\rd");
  EXPECT_EQ(valueOf(settings, "dbname"), "naj db");
  EXPECT_EQ(valueOf(settings, "sslmode"), "require");
  // PGPORT is not among the variables above, so this is the default.
  EXPECT_EQ(valueOf(settings, "port"), "5432");
  // The leading connection string holds only the empty options, never a
  // configured value.
  ASSERT_TRUE(settings.expandFirstDbname);
  EXPECT_EQ(settings.parameters.front().second, "options=''");
  // Zero is what the field holds when PGCONNECT_TIMEOUT is not set.
  EXPECT_EQ(settings.connectTimeoutSeconds, 0);
}

TEST(ConnectionSettings, HonouredVariablesSetTheirSettings) {
  FakeSources fake;
  fake.env = {{"PGPORT", "6543"},
              {"PGAPPNAME", "naj app"},
              {"PGCONNECT_TIMEOUT", "7"},
              {"PGSSLCERT", "/certs/client.crt"},
              {"PGSSLKEY", "/certs/client.key"},
              {"PGOPTIONS", "-c search_path=naj"},
              {"PGDATESTYLE", "ISO, MDY"},
              {"PGCLIENTENCODING", "utf-8"}};
  ConnectionSettings settings = resolved(kConfig, fake);
  EXPECT_EQ(valueOf(settings, "port"), "6543");
  EXPECT_EQ(valueOf(settings, "application_name"), "naj app");
  EXPECT_EQ(settings.connectTimeoutSeconds, 7);
  EXPECT_EQ(valueOf(settings, "sslcert"), "/certs/client.crt");
  EXPECT_EQ(valueOf(settings, "sslkey"), "/certs/client.key");
  // The accepted spelling is not passed on as written: "utf-8" becomes the one canonical name.
  EXPECT_EQ(valueOf(settings, "client_encoding"), "UTF8");
  EXPECT_EQ(valueOf(settings, "options"), "-c search_path=naj");
  // With a non-empty PGOPTIONS and no empty configured value, nothing has to be given as empty
  // text, so there is no leading connection string to expand.
  EXPECT_FALSE(settings.expandFirstDbname);
}

TEST(ConnectionSettings, WithoutEnvironmentTheDefaultsApply) {
  ConnectionSettings settings = resolved(kConfig, FakeSources{});
  EXPECT_EQ(valueOf(settings, "port"), "5432");
  EXPECT_EQ(valueOf(settings, "application_name"), "<absent>");
  // The default paths under the home directory are passed on although this fake has no files at
  // all; only the path is formed here, the file need not exist.
  EXPECT_EQ(valueOf(settings, "sslcert"), "/home/naj/.postgresql/postgresql.crt");
  EXPECT_EQ(valueOf(settings, "sslkey"), "/home/naj/.postgresql/postgresql.key");
  EXPECT_EQ(valueOf(settings, "gssencmode"), "disable");
  EXPECT_EQ(valueOf(settings, "channel_binding"), "disable");
}

// The server options are PGOPTIONS's alone, or none: the start-up message
// carries an "options" parameter only when that variable sets one. The
// session settings that libpq sends from the environment by itself
// (datestyle, timezone, geqo) never become keywords, and extra_float_digits
// is sent nowhere.
TEST(ConnectionSettings, OptionsComeFromPgoptionsAlone) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* options;  // the keyword's value; nullptr: the empty text
  };
  const Case cases[] = {
      {{}, nullptr},
      {{{"PGOPTIONS", "-c search_path=naj -c geqo=off"}}, "-c search_path=naj -c geqo=off"},
      {{{"PGOPTIONS", ""}}, nullptr},
      {{{"PGTZ", "Europe/Paris"}, {"PGGEQO", "off"}, {"PGDATESTYLE", "ISO, MDY"}}, nullptr},
  };
  for (const Case& c : cases) {
    FakeSources fake;
    fake.env = c.env;
    ConnectionSettings settings = resolved(kConfig, fake);
    // Names the row in a failure message. The map is sorted, so the last row, with three
    // variables, is reported as PGDATESTYLE.
    const std::string context = c.env.empty() ? "no variable" : c.env.begin()->first;
    if (c.options != nullptr) {
      EXPECT_EQ(valueOf(settings, "options"), c.options) << context;
      EXPECT_FALSE(settings.expandFirstDbname) << context;
    } else {
      // Empty, so that libpq neither reads PGOPTIONS itself nor sends options.
      EXPECT_EQ(valueOf(settings, "options"), "<absent>") << context;
      // An ASSERT, because the next check calls front() and only makes sense when the first entry
      // is the connection string.
      ASSERT_TRUE(settings.expandFirstDbname) << context;
      EXPECT_EQ(settings.parameters.front(),
                (std::pair<std::string, std::string>{"dbname", "options=''"}))
          << context;
    }
    // The last row sets the variables behind the first three of these, so it would show a value
    // that leaked into a keyword.
    for (const char* keyword : {"datestyle", "timezone", "geqo", "extra_float_digits"}) {
      EXPECT_EQ(valueOf(settings, keyword), "<absent>") << context;
    }
  }
}

TEST(ConnectionSettings, RefusedVariablesFailBeforeAnythingElse) {
  for (const char* name :
       {"PGHOSTADDR", "PGSERVICE", "PGSERVICEFILE", "PGREALM", "PGREQUIRESSL", "PGREQUIREPEER",
        "PGKRBSRVNAME", "PGGSSLIB", "PGSSLCRL", "PGLOCALEDIR", "PGSYSCONFDIR"}) {
    // The refused variable has an empty value: being set at all is enough for the refusal, its
    // content does not matter.
    FakeSources fake;
    // Also invalid, but the refusal is reported.
    fake.env = {{name, ""}, {"PGDATESTYLE", "German"}};
    EXPECT_EQ(errorOf(fake), std::string("setting ") + name + " not supported");
  }
}

TEST(ConnectionSettings, DateStyleAndEncodingAcceptOnlyTheFixedValues) {
  struct Case {
    const char* variable;
    const char* value;
    bool accepted;
  };
  // The date style must match to the letter, while the encoding is compared without case and with
  // everything but letters and digits dropped: "_u_T-f 8_" becomes "utf8" and passes, "utf16"
  // stays different and fails. In the last row the literal is split before the 8 because a hex
  // escape takes in every hex digit that follows, and "\xa88" would be read as a single escape.
  const Case cases[] = {
      {"PGDATESTYLE", "ISO, MDY", true},
      {"PGDATESTYLE", "iso, mdy", false},
      {"PGDATESTYLE", "ISO,MDY", false},
      {"PGDATESTYLE", "", false},
      {"PGCLIENTENCODING", "UTF8", true},
      {"PGCLIENTENCODING", "utf-8", true},
      {"PGCLIENTENCODING", "Unicode", true},
      {"PGCLIENTENCODING", "_u_T-f 8_", true},
      {"PGCLIENTENCODING", "LATIN1", false},
      {"PGCLIENTENCODING", "utf16", false},
      {"PGCLIENTENCODING",
       "utf\xc3\xa8"
       "8",
       true},  // non-ASCII letters are dropped too
  };
  for (const Case& c : cases) {
    FakeSources fake;
    fake.env = {{c.variable, c.value}};
    EXPECT_EQ(errorOf(fake).empty(), c.accepted)
        << c.variable << "=" << c.value << ": " << errorOf(fake);
  }
}

TEST(ConnectionSettings, ConnectTimeoutMustBeAWholeNumber) {
  struct Case {
    const char* value;
    int seconds;  // -1: refused
  };
  // The accepted form is one optional plus sign and then decimal digits, from 0 to 31536000 (365 *
  // 86400). "030" is 30, not octal 24, and the row with many zeros shows that the value counts,
  // not the length. 9223372036854775808 is 2^63, one too many for a signed 64-bit integer;
  // 18446744073709551616 is 2^64, which would wrap to 0 and look valid if overflow went unnoticed.
  const Case cases[] = {{"", -1},
                        {"0", 0},
                        {"5", 5},
                        {"+3", 3},
                        {"030", 30},
                        {"000000000000000000000000030", 30},
                        {"31536000", 31536000},  // a year
                        {"31536001", -1},
                        {"9223372036854775808", -1},
                        {"18446744073709551616", -1},
                        {"+", -1},
                        {"++3", -1},
                        {"+-3", -1},
                        {"1.5", -1},
                        {"-1", -1},
                        {"5s", -1},
                        {" 5", -1},
                        {"5 ", -1}};
  for (const Case& c : cases) {
    FakeSources fake;
    fake.env = {{"PGCONNECT_TIMEOUT", c.value}};
    ConnectionSettings settings;
    Error error = resolveConnectionSettings(kConfig, fake.sources(), &settings);
    // Refused rows check only that there is an error; its wording is covered by the tests of empty
    // and escaped values.
    if (c.seconds < 0) {
      EXPECT_TRUE(error) << "\"" << c.value << "\" was accepted";
    } else {
      EXPECT_FALSE(error) << c.value << ": " << error.message();
      EXPECT_EQ(settings.connectTimeoutSeconds, c.seconds) << c.value;
    }
  }
}

// A variable set to the empty text is set: it overrides the default like
// any value, and fails the attempt where the empty text cannot be honoured.
TEST(ConnectionSettings, VariablesSetToTheEmptyTextCountAsSet) {
  struct Case {
    const char* variable;
    const char* error;    // nullptr: accepted
    const char* keyword;  // with `value` below, when accepted
    const char* value;
  };
  // Port, timeout, date style and encoding have no meaning for an empty text and fail. The
  // certificate and key get a path below /dev/null, which is not a directory, so no file can ever
  // exist there. An empty PGSSLROOTCERT names no roots, which leaves the mode at "require" instead
  // of "verify-ca".
  const Case cases[] = {
      {"PGPORT", "invalid integer value \"\" for connection option \"port\"", nullptr, nullptr},
      {"PGCONNECT_TIMEOUT", "invalid connect_timeout value \"\": not a whole number of seconds",
       nullptr, nullptr},
      {"PGDATESTYLE", "setting datestyle must be absent or \"ISO, MDY\", not \"\"", nullptr,
       nullptr},
      {"PGCLIENTENCODING", "setting client_encoding must be absent or \"UTF8\", not \"\"", nullptr,
       nullptr},
      {"PGAPPNAME", nullptr, "application_name", ""},
      // No file has the empty name: no client certificate or key, rather
      // than the files of the home directory.
      {"PGSSLCERT", nullptr, "sslcert", "/dev/null/naj-download-none"},
      {"PGSSLKEY", nullptr, "sslkey", "/dev/null/naj-download-none"},
      {"PGSSLROOTCERT", nullptr, "sslmode", "require"},
      // Empty, no options are sent (OptionsComeFromPgoptionsAlone).
      {"PGOPTIONS", nullptr, "options", "<absent>"},
  };
  for (const Case& c : cases) {
    FakeSources fake;
    fake.env = {{c.variable, ""}};
    // The files of the home directory exist here, so falling back to them for an empty PGSSLCERT
    // or PGSSLKEY would be possible and would show.
    fake.files = {"/home/naj/.postgresql/postgresql.crt", "/home/naj/.postgresql/postgresql.key"};
    if (c.error != nullptr) {
      EXPECT_EQ(errorOf(fake), c.error) << c.variable;
      continue;
    }
    ConnectionSettings settings = resolved(kConfig, fake);
    EXPECT_EQ(valueOf(settings, c.keyword), c.value) << c.variable;
  }
}

// A variable's value in an error reaches the log: quoted and escaped by the
// log's rule, so that no value adds a line of its own.
TEST(ConnectionSettings, ValuesInErrorsAreQuotedAndEscapedForTheLog) {
  // A line break followed by text shaped like a log entry; printed raw, it would look like a
  // second entry.
  const std::string forged = "\n2024/01/01 00:00:00 Connected to database";
  // The same text as it must appear: the line break has become a backslash and an n, the rest is
  // unchanged.
  const std::string shown = "\\n2024/01/01 00:00:00 Connected to database";
  struct Case {
    const char* variable;
    std::string value;
    std::string error;
  };
  const Case cases[] = {
      {"PGDATESTYLE", "German" + forged,
       "setting datestyle must be absent or \"ISO, MDY\", not \"German" + shown + "\""},
      {"PGCLIENTENCODING", "LATIN1\r\x1b[2K\"",
       "setting client_encoding must be absent or \"UTF8\", not \"LATIN1\\r\\x1b[2K\\\"\""},
      {"PGCONNECT_TIMEOUT", "5" + forged,
       "invalid connect_timeout value \"5" + shown + "\": not a whole number of seconds"},
  };
  for (const Case& c : cases) {
    FakeSources fake;
    fake.env = {{c.variable, c.value}};
    EXPECT_EQ(errorOf(fake), c.error) << c.variable;
  }
  // A file path can carry the same text as a value. The certificate must exist and the mode must
  // be too open, or the key would not be checked and there would be no message to look at.
  FakeSources key;
  const std::string keyPath = "/certs/c.key" + forged;
  key.env = {{"PGSSLCERT", "/certs/c.crt"}, {"PGSSLKEY", keyPath}};
  key.files = {"/certs/c.crt", keyPath};
  key.modes[keyPath] = 0644;
  EXPECT_EQ(errorOf(key), "private key file \"/certs/c.key" + shown +
                              "\" has group or world access; permissions should be u=rw (0600) "
                              "or less");
}

TEST(ConnectionSettings, AKeyFileOthersMayReadIsRefused) {
  const std::string cert = "/home/naj/.postgresql/postgresql.crt";
  const std::string key = "/home/naj/.postgresql/postgresql.key";
  const std::string refused = "private key file \"" + key +
                              "\" has group or world access; permissions should be u=rw (0600) "
                              "or less";
  struct Case {
    // Any bit for group or others is enough to refuse, execute included: 0610 & 077 is 010 and
    // 0601 & 077 is 001, both not zero, while 0600 and 0400 give 0.
    int mode;
    bool certExists;
    const char* host;
    bool refused;
  };
  const Case cases[] = {
      {0600, true, "db.example.test", false},
      {0400, true, "db.example.test", false},
      {0640, true, "db.example.test", true},
      {0604, true, "db.example.test", true},
      {0610, true, "db.example.test", true},
      {0601, true, "db.example.test", true},
      // The key is read only with a certificate, and never without TLS.
      {0644, false, "db.example.test", false},
      {0644, true, "/var/run/postgresql", false},
  };
  for (const Case& c : cases) {
    FakeSources fake;
    // The key exists in every row, so the row without a certificate is accepted because the key is
    // not needed, not because it is missing.
    fake.files = {key};
    if (c.certExists) fake.files.insert(cert);
    fake.modes[key] = c.mode;
    DatabaseConfig config = kConfig;
    config.host = c.host;
    // An accepted row expects the empty text, which is what errorOf returns without an error.
    EXPECT_EQ(errorOf(fake, config), c.refused ? refused : "")
        << std::oct << c.mode << " " << c.host;
  }
  // The same rule for a key named by PGSSLKEY.
  FakeSources named;
  // Both variables are set and both files exist, so the check applies to these paths and not to
  // the ones in the home directory.
  named.env = {{"PGSSLCERT", "/certs/c.crt"}, {"PGSSLKEY", "/certs/c.key"}};
  named.files = {"/certs/c.crt", "/certs/c.key"};
  named.modes["/certs/c.key"] = 0660;
  EXPECT_EQ(errorOf(named),
            "private key file \"/certs/c.key\" has group or world access; "
            "permissions should be u=rw (0600) or less");
}

TEST(ConnectionSettings, TransportAndVerificationFollowHostAndTrustedRoots) {
  struct Case {
    const char* host;
    const char* rootCert;  // PGSSLROOTCERT, nullptr: unset
    // A row may say true only when it also names a path, because that path is then put into the
    // fake's file set.
    bool rootCertExists;
    const char* sslmode;
    bool rootCertPassed;
  };
  // A host that begins with a slash is a socket directory and gets no TLS, though an existing
  // roots file is still passed on. "::1" has colons but no slash, so it counts as a network host.
  // A roots file that is named but missing gives the same mode as none at all, not an error.
  const Case cases[] = {
      {"db.example.test", nullptr, false, "require", false},
      {"db.example.test", "/etc/naj/roots.pem", true, "verify-ca", true},
      {"db.example.test", "/etc/naj/missing.pem", false, "require", false},
      {"/var/run/postgresql", "/etc/naj/roots.pem", true, "disable", true},
      {"::1", nullptr, false, "require", false},
  };
  for (const Case& c : cases) {
    FakeSources fake;
    if (c.rootCert != nullptr) fake.env["PGSSLROOTCERT"] = c.rootCert;
    if (c.rootCertExists) fake.files.insert(c.rootCert);
    DatabaseConfig config = kConfig;
    config.host = c.host;
    ConnectionSettings settings = resolved(config, fake);
    EXPECT_EQ(valueOf(settings, "host"), c.host);
    EXPECT_EQ(valueOf(settings, "sslmode"), c.sslmode) << c.host;
    // Without a usable roots file libpq must not fall back to its own
    // ~/.postgresql/root.crt, which would turn on verification.
    if (c.rootCertPassed) {
      EXPECT_EQ(valueOf(settings, "sslrootcert"), c.rootCert);
    } else {
      std::string rootCert = valueOf(settings, "sslrootcert");
      // Three outcomes are wrong: empty or absent, where libpq would choose a file itself, and the
      // missing path as it was given. Some other path has to stand in its place.
      EXPECT_FALSE(rootCert.empty() || rootCert == "<absent>" ||
                   (c.rootCert != nullptr && rootCert == c.rootCert))
          << rootCert;
    }
  }
}

TEST(ConnectionSettings, EmptyConfiguredValuesStayEmpty) {
  DatabaseConfig config = kConfig;
  // libpq treats an empty value in its keyword list as not given and would then look at PGPASSWORD
  // or PGDATABASE. That is why empty values travel in the leading connection string, where they
  // count as given.
  config.password = "";
  config.dbname = "";
  config.host = "";
  ConnectionSettings settings = resolved(config, FakeSources{});
  ASSERT_TRUE(settings.expandFirstDbname);
  EXPECT_EQ(settings.parameters.front().first, "dbname");
  EXPECT_EQ(settings.parameters.front().second, "password='' dbname='' options=''");
  // The password appears in the connection string only, not as a keyword of its own.
  EXPECT_EQ(valueOf(settings, "password"), "<absent>");
  // An empty host is the exception among these fields: it is replaced by a default instead of
  // being kept empty.
  EXPECT_EQ(valueOf(settings, "host"), "localhost");

  // The user has no such fallback, so an empty one is an error even though the other empty fields
  // are accepted.
  config.user = "";
  EXPECT_EQ(errorOf(FakeSources{}, config), "no PostgreSQL user name specified in startup packet");
}

// libpq itself reads an environment variable for every keyword left unset or
// empty. Every such keyword must be set by us, or its variable refused.
TEST(ConnectionSettings, LeaveNoKeywordToLibpqsEnvironmentReading) {
  // These may stay unset because the resolver fails when one of them is present, so libpq never
  // gets to read it. Taking a name out of that refusal means its keyword must be set instead.
  const std::set<std::string> refused = {"PGHOSTADDR",   "PGSERVICE", "PGREQUIREPEER",
                                         "PGKRBSRVNAME", "PGGSSLIB",  "PGSSLCRL"};
  // Same value as libpq would read: honoured variables libpq applies itself.
  const std::set<std::string> readAlike = {"PGAPPNAME"};
  ConnectionSettings settings = resolved(kConfig, FakeSources{});
  // Keywords given as the empty text, in the leading connection string.
  const std::string emptyValues =
      settings.expandFirstDbname ? " " + settings.parameters.front().second + " " : "";
  // Serves as the list of keywords the linked libpq knows and the variable behind each; the values
  // in it are not used. A libpq with a further variable makes this test fail until the keyword is
  // set or the variable refused.
  PQconninfoOption* options = PQconndefaults();
  ASSERT_NE(options, nullptr);
  // The array ends with an entry whose keyword is null.
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->envvar == nullptr) continue;
    if (refused.count(option->envvar) || readAlike.count(option->envvar)) continue;
    const std::string* value = settings.find(option->keyword);
    // The spaces put around the connection string and around the search text make only whole
    // entries match, the first and the last included: " options='' " is found in " options='' "
    // but not as the tail of a longer keyword.
    const bool givenEmpty =
        emptyValues.find(" " + std::string(option->keyword) + "='' ") != std::string::npos;
    EXPECT_TRUE((value != nullptr && !value->empty()) || givenEmpty)
        << option->keyword << " is left to " << option->envvar;
  }
  // PQconndefaults allocates the array, and the caller has to release it.
  PQconninfoFree(options);
}

// The settings as libpq really takes them, with hostile variables set in the
// process environment that libpq reads by itself.
TEST(ConnectionSettings, LibpqUsesTheValuesAsGiven) {
  struct Saved {
    const char* name;
    const char* value;
  };
  const Saved hostile[] = {{"PGPASSWORD", "env-secret"}, {"PGDATABASE", "env-db"},
                           {"PGUSER", "env-user"},       {"PGHOST", "env-host"},
                           {"PGSSLMODE", "disable"},     {"PGPASSFILE", "/tmp/pgpass"},
                           {"PGOPTIONS", "-c geqo=off"}};
  // The resolver does not see these, since it is given an empty FakeSources; only libpq can pick
  // them up. The final 1 replaces a value that is already set.
  for (const Saved& s : hostile) ::setenv(s.name, s.value, 1);

  struct Case {
    DatabaseConfig config;
    const char* password;
    const char* dbname;
  };
  // The first database name looks like a connection string; taken as one, it would change the
  // host, so PQdb must return it whole and PQhost must still give the socket directory. In the
  // second row both password and database are empty: the password must stay empty despite
  // PGPASSWORD, and the database becomes the user name, libpq's own default, not "env-db".
  const Case cases[] = {
      {{"naj", "a 'b' \\c", "/nonexistent-socket-dir", "x=y host=evil"},
       "a 'b' \\c",
       "x=y host=evil"},
      {{"naj", "", "/nonexistent-socket-dir", ""}, "", "naj"},
  };
  for (const Case& c : cases) {
    ConnectionSettings settings = resolved(c.config, FakeSources{});
    // The socket directory does not exist, so no server is needed. The checks read the options
    // stored in the connection object, which are there even though it cannot connect.
    Connection conn = startConnection(settings);
    EXPECT_STREQ(PQuser(conn.get()), "naj");
    EXPECT_STREQ(PQpass(conn.get()), c.password);
    EXPECT_STREQ(PQdb(conn.get()), c.dbname);
    EXPECT_STREQ(PQhost(conn.get()), "/nonexistent-socket-dir");
    EXPECT_STREQ(PQoptions(conn.get()), "") << "options taken from the process's PGOPTIONS";
  }
  // Later tests in the same process would otherwise inherit these variables.
  for (const Saved& s : hostile) ::unsetenv(s.name);
}

}  // namespace
