/*
 * Checks how a decoded path is percent-encoded and how a URL is rebuilt around a new path. The
 * first test compares escapePath() with a table; the second starts from a URL with only a path and
 * adds query, authority and user in turn, so that each expectation isolates one part of the
 * result.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace {
using namespace naj;
}  // namespace

TEST(EscapePath, KeepsPathCharactersAndEncodesTheRestUpperCase) {
  struct Case {
    std::string decoded;
    std::string escaped;
  };
  const Case cases[] = {
      {"/download/mgrcert", "/download/mgrcert"},
      {"/-._~!$&'()*+,;=:@/AZaz09", "/-._~!$&'()*+,;=:@/AZaz09"},
      {"/a b.bin", "/a%20b.bin"},
      {"/a?b#c%d", "/a%3Fb%23c%25d"},
      {"/\"<>\\^`{|}", "/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"/\xC3\xA9\x7F\x01", "/%C3%A9%7F%01"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapePath(c.decoded), c.escaped) << "path \"" << c.decoded << "\"";
  }
}

TEST(UrlWithPath, ReplacesThePathAndKeepsSchemeAuthorityAndQuery) {
  Url origin;
  origin.path = "/download//mgrcert";
  EXPECT_EQ(origin.withPath("/download/mgrcert"), "/download/mgrcert");

  Url withQuery = origin;
  withQuery.rawQuery = "x=1&y=%20";
  EXPECT_EQ(withQuery.withPath("/a b"), "/a%20b?x=1&y=%20");

  Url loneQuestionMark = origin;
  loneQuestionMark.forceQuery = true;
  EXPECT_EQ(loneQuestionMark.withPath("/a"), "/a?");

  Url absolute;
  absolute.scheme = "http";
  absolute.host = "127.0.0.1:50502";
  EXPECT_EQ(absolute.withPath("/"), "http://127.0.0.1:50502/");

  Url withUser = absolute;
  withUser.hasUser = true;
  // In the user part ':' and '@' are delimiters, so they come out as %3A and %40, though
  // escapePath() leaves both alone in a path.
  withUser.user = "al ice:x@y";
  withUser.rawQuery = "q";
  EXPECT_EQ(withUser.withPath("/download/mgrcert"),
            "http://al%20ice%3Ax%40y@127.0.0.1:50502/download/mgrcert?q");
}
