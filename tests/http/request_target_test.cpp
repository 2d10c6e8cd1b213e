/*
 * Runs parseRequestTarget over a table of method and target pairs and compares the Url it fills,
 * field by field, with the row. The rows cover path, absolute, "*" and CONNECT targets, then
 * targets that must be refused, such as those with a broken percent escape or a bad port. A wrong
 * verdict on one row ends the test there; a wrong field lets it go on.
 */
#include "http/request_target.h"

#include <gtest/gtest.h>

namespace {

using namespace naj;

struct TargetCase {
  // Decides how the target is read: "example.org:443" is a host under CONNECT and refused under
  // GET.
  const char* method;
  const char* target;
  // When false, the fields after it are fillers that nothing compares.
  bool valid;
  const char* scheme;
  bool hasUser;
  // Decoded, without the password, and split from the host at the last "@": "j%20d:pw@host" gives
  // "j d" and "a@b@host" gives "a@b".
  const char* user;
  const char* host;
  // Decoded, so "/a%20b/%2F" becomes "/a b//" and an escaped slash can no longer be told from a
  // plain one.
  const char* path;
  const char* rawQuery;
  bool forceQuery;
};

// clang-format off
const TargetCase kCases[] = {
    // method     target                          valid  scheme  user?  user   host          path        query  force
    {"GET", "/", true, "", false, "", "", "/", "", false},
    {"GET", "/a%20b/%2F?x=1&y", true, "", false, "", "", "/a b//", "x=1&y", false},
    {"GET", "/a?", true, "", false, "", "", "/a", "", true},
    {"GET", "/a??", true, "", false, "", "", "/a", "?", false},
    {"GET", "//double/slash", true, "", false, "", "", "//double/slash", "", false},
    {"GET", "/a:b", true, "", false, "", "", "/a:b", "", false},
    {"GET", "/a#frag", true, "", false, "", "", "/a#frag", "", false},
    {"GET", "/caf\xc3\xa9", true, "", false, "", "", "/caf\xc3\xa9", "", false},
    {"GET", "HTTP://Host:80/p?q", true, "http", false, "", "Host:80", "/p", "q", false},
    {"GET", "http://host", true, "http", false, "", "host", "", "", false},
    {"GET", "http://host?q", true, "http", false, "", "host", "", "q", false},
    {"GET", "http://j%20d:pw@host/", true, "http", true, "j d", "host", "/", "", false},
    {"GET", "http://@host/", true, "http", true, "", "host", "/", "", false},
    {"GET", "http://a@b@host/", true, "http", true, "a@b", "host", "/", "", false},
    {"GET", "http://[::1]:8080/", true, "http", false, "", "[::1]:8080", "/", "", false},
    {"GET", "http:/only-path", true, "http", false, "", "", "/only-path", "", false},
    {"OPTIONS", "*", true, "", false, "", "", "*", "", false},
    {"CONNECT", "example.org:443", true, "", false, "", "example.org:443", "", "", false},
    {"CONNECT", "/path", true, "", false, "", "", "/path", "", false},
    {"GET", "", false, "", false, "", "", "", "", false},
    {"GET", "a/b", false, "", false, "", "", "", "", false},
    {"GET", "example.org:443", false, "", false, "", "", "", "", false},
    {"GET", "mailto:x", false, "", false, "", "", "", "", false},
    {"GET", ":/x", false, "", false, "", "", "", "", false},
    {"GET", "/%", false, "", false, "", "", "", "", false},
    {"GET", "/%4", false, "", false, "", "", "", "", false},
    {"GET", "/%g0", false, "", false, "", "", "", "", false},
    {"GET", "/a\x7f", false, "", false, "", "", "", "", false},
    {"GET", "/a\tb", false, "", false, "", "", "", "", false},
    {"GET", "http://ho st/", false, "", false, "", "", "", "", false},
    {"GET", "http://host:8x/", false, "", false, "", "", "", "", false},
    {"GET", "http://[::1/", false, "", false, "", "", "", "", false},
    {"GET", "http://[::1]x/", false, "", false, "", "", "", "", false},
    {"GET", "http://us{er@host/", false, "", false, "", "", "", "", false},
    {"GET", "http://u%zz@host/", false, "", false, "", "", "", "", false},
    {"GET", "http://h%zz/", false, "", false, "", "", "", "", false},
};
// clang-format on

TEST(ParseRequestTarget, FillsTheUrlOrRejectsTheTarget) {
  for (const TargetCase& c : kCases) {
    Url url;
    bool valid = parseRequestTarget(c.method, c.target, &url);
    ASSERT_EQ(valid, c.valid) << c.method << " " << c.target;
    if (!valid) continue;
    EXPECT_EQ(url.scheme, c.scheme) << c.target;
    EXPECT_EQ(url.hasUser, c.hasUser) << c.target;
    EXPECT_EQ(url.user, c.user) << c.target;
    EXPECT_EQ(url.host, c.host) << c.target;
    EXPECT_EQ(url.path, c.path) << c.target;
    EXPECT_EQ(url.rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(url.forceQuery, c.forceQuery) << c.target;
  }
}

}  // namespace
