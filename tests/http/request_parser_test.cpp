/*
 * Feeds literal request heads to parseRequestHead and HeadScanner and compares what comes back
 * with expected values written beside them. One shared table of raw inputs serves two tests: the
 * first checks the parser's outcome in the wording of describe(), the second checks that a scanner
 * given growing prefixes finds the same end as one given the whole input. The later tests look at
 * heads that parse: where the head ends, which request fields it fills, and what it says about
 * body framing, closing and expectations. Those on fields and framing go through parsed(), which
 * reports a head that is not complete and still returns it.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace naj;

using State = ParseOutcome::State;
using namespace std::string_literals;

// Folds state, status and reason into one string, so that a single comparison covers them and a
// mismatch prints readably. The reason stands in quotes so that an empty one still shows: status
// 400 without a reason gives 400 "", which differs from 400 "invalid header name". For a complete
// head nothing but the state is told, so the contents need the later tests.
std::string describe(const ParseOutcome& outcome) {
  switch (outcome.state) {
    case State::kNeedMore:
      return "need more";
    case State::kComplete:
      return "complete";
    case State::kError:
      return std::to_string(outcome.status) + " \"" + std::string(outcome.reason) + "\"";
  }
  // Reached only if the state holds none of the three values above. The text matches no expected
  // string in the table, so such an outcome fails its case.
  return "?";
}

struct OutcomeCase {
  const char* name;
  // A std::string rather than a C string, because one case carries a NUL byte. That row uses the s
  // literal suffix; converting a plain literal would stop at the NUL and lose the rest of the
  // head, including its empty line.
  std::string raw;
  std::string expected;  // as describe() words it
};

// Both table tests read these rows, so a new row is also run through the scanner. Rows that expect
// an error still contain the empty line that ends a head; those without one expect "need more".
// The length rows sit on the limits: 9223372036854775807 (2^63 - 1) is accepted, one more is
// refused, and 18446744073709551616 (2^64) would wrap to 0 in unsigned 64-bit arithmetic. The
// literal with \x01 is split before "c" because c is a hexadecimal digit and would otherwise join
// the escape.
const std::vector<OutcomeCase> kOutcomeCases = {
    {"plain 1.1 request", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "complete"},
    {"bare LF line ends", "GET /a HTTP/1.1\nHost: x\n\n", "complete"},
    {"mixed line ends", "GET /a HTTP/1.1\r\nHost: x\n\r\n", "complete"},
    {"leading empty lines", "\r\n\n\r\nGET / HTTP/1.0\r\n\r\n", "complete"},
    {"1.0 without headers", "GET / HTTP/1.0\r\n\r\n", "complete"},
    {"method case kept", "get / HTTP/1.0\r\n\r\n", "complete"},
    {"head not ended", "GET / HTTP/1.1\r\nHost: x\r\n", "need more"},
    {"request line not ended", "GET / HTTP/1.1", "need more"},
    {"only empty lines", "\r\n\r\n\n", "need more"},
    {"nothing", "", "need more"},
    // Request line.
    {"no spaces", "GARBAGE\r\n\r\n", "400 \"\""},
    {"one space", "GET /\r\n\r\n", "400 \"\""},
    {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "400 \"\""},
    {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", "400 \"\""},
    {"method not a token", "GE(T / HTTP/1.0\r\n\r\n", "400 \"\""},
    {"CR before request line", "\rGET / HTTP/1.0\r\n\r\n", "400 \"\""},
    {"lower-case protocol", "GET / http/1.1\r\nHost: x\r\n\r\n", "400 \"\""},
    {"two-digit version", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", "400 \"\""},
    {"trailing space after protocol", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", "400 \"\""},
    {"extra CR after protocol", "GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", "400 \"\""},
    {"control byte in target", "GET /a\x01 HTTP/1.0\r\n\r\n", "400 \"\""},
    {"bad escape in target", "GET /a%zz HTTP/1.0\r\n\r\n", "400 \"\""},
    {"relative target", "GET a HTTP/1.0\r\n\r\n", "400 \"\""},
    {"opaque target", "GET mailto:x HTTP/1.0\r\n\r\n", "400 \"\""},
    // Versions.
    {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", "400 \"unsupported protocol version\""},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", "400 \"unsupported protocol version\""},
    {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: x\r\n\r\n", "400 \"unsupported protocol version\""},
    {"HTTP/1.2 is 1.x", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "complete"},
    {"connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "complete"},
    {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", "400 \"unsupported protocol version\""},
    // Host.
    {"1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n",
     "400 \"missing required Host header\""},
    {"1.1 absolute target without Host", "GET http://x/ HTTP/1.1\r\n\r\n",
     "400 \"missing required Host header\""},
    {"1.1 empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "complete"},
    {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
     "400 \"too many Host headers\""},
    {"two Host headers on 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
     "400 \"too many Host headers\""},
    {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", "400 \"malformed Host header\""},
    {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 \"malformed Host header\""},
    {"Host with non-ASCII", "GET / HTTP/1.0\r\nHost: \xc3\xa9\r\n\r\n",
     "400 \"malformed Host header\""},
    {"Host IPv6 and zone", "GET / HTTP/1.1\r\nHost: [fe80::1%25eth0]:80\r\n\r\n", "complete"},
    // Header fields.
    {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", "400 \"invalid header name\""},
    {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", "400 \"invalid header name\""},
    {"separator in name", "GET / HTTP/1.1\r\nHost: x\r\nA(b): v\r\n\r\n",
     "400 \"invalid header name\""},
    {"non-ASCII name", "GET / HTTP/1.1\r\nHost: x\r\n\xc3\xa9: v\r\n\r\n",
     "400 \"invalid header name\""},
    {"line without colon", "GET / HTTP/1.1\r\nHost: x\r\nnocolon\r\n\r\n", "400 \"\""},
    {"control byte in value",
     "GET / HTTP/1.1\r\nHost: x\r\nA: b\x01"
     "c\r\n\r\n",
     "400 \"invalid header value\""},
    {"DEL in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\x7f\r\n\r\n",
     "400 \"invalid header value\""},
    {"bare CR in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\rc\r\n\r\n",
     "400 \"invalid header value\""},
    {"NUL in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\0c\r\n\r\n"s,
     "400 \"invalid header value\""},
    {"tab and obs-text in value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\tc\xff\r\n\r\n", "complete"},
    {"folded value", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n  c\r\n\r\n", "complete"},
    {"fold before any field", "GET / HTTP/1.1\r\n  Host: x\r\n\r\n", "400 \"\""},
    // Body framing.
    {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "complete"},
    {"chunked in capitals", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
     "complete"},
    {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "501 \"\""},
    {"coding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     "501 \"\""},
    {"two coding fields",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     "501 \"\""},
    {"empty coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", "501 \"\""},
    {"coding on 1.0 is ignored", "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", "complete"},
    {"length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", "complete"},
    {"equal lengths",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", "complete"},
    {"conflicting lengths",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", "400 \"\""},
    {"length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 3\r\n\r\n", "400 \"\""},
    {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\n", "400 \"\""},
    {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", "400 \"\""},
    {"empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", "400 \"\""},
    {"length beyond 63 bits",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", "400 \"\""},
    {"largest length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n",
     "complete"},
    {"length of 64 bits",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\n", "400 \"\""},
    {"length with a space inside", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n",
     "400 \"\""},
    {"hexadecimal length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0x10\r\n\r\n",
     "400 \"\""},
};

// A new ParsedHead for each row keeps what one parse left behind from reaching the next. EXPECT
// rather than ASSERT lets the remaining rows run after a mismatch, and the row's name tells which
// one failed.
TEST(ParseRequestHead, GivesTheOutcomeOfEachHead) {
  for (const OutcomeCase& c : kOutcomeCases) {
    ParsedHead head;
    EXPECT_EQ(describe(parseRequestHead(c.raw, &head)), c.expected) << c.name;
  }
}

// The expected end comes from a scanner that sees the input at once, so this test checks agreement
// between the two ways of feeding and not the length itself. Rows whose head never ends take part
// too: both sides must then give kNotFound. Malformed heads are compared in the same way.
TEST(ParseRequestHead, ScannerFedByteByByteFindsTheSameEnd) {
  for (const OutcomeCase& c : kOutcomeCases) {
    HeadScanner whole;
    size_t expected = whole.scan(c.raw);
    HeadScanner pieces;
    size_t found = HeadScanner::kNotFound;
    // Starts with the empty prefix and goes up to the full size inclusive, since a head may end on
    // the last byte. It stops at the first find, so the scanner is not called again after it has
    // reported an end.
    for (size_t length = 0; length <= c.raw.size() && found == HeadScanner::kNotFound; ++length) {
      // Each call passes the bytes from the beginning again, one more than before, and not just
      // the new byte. The string_view makes substr a view instead of a copy.
      found = pieces.scan(std::string_view(c.raw).substr(0, length));
    }
    EXPECT_EQ(found, expected) << c.name;
  }
}

// The length counts from the first byte of the input, skipped empty lines included, up to and
// including the empty line that ends the head. In the second case that is 3 bytes of leading line
// ends, 14 of request line and 2 line feeds, 19 in all; the body after it is left out. In the
// first case a second request follows, and the result stays at 18.
TEST(ParseRequestHead, HeadLengthStopsAtTheEmptyLine) {
  struct Case {
    std::string raw;
    size_t length;
  };
  const Case cases[] = {
      {"GET / HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n", 18},
      {"\r\n\nGET / HTTP/1.0\n\nbody", 19},
      {"POST / HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody", 38},
  };
  for (const Case& c : cases) {
    ParsedHead head;
    ParseOutcome outcome = parseRequestHead(c.raw, &head);
    ASSERT_EQ(outcome.state, State::kComplete) << c.raw;
    // Uses a new scanner for each input, because a scanner's repeated calls are for growing
    // prefixes of one input, as in the test above.
    EXPECT_EQ(HeadScanner().scan(c.raw), c.length) << c.raw;
  }
}

// Callers pass temporary strings and read the head after those are gone, so the returned head must
// not refer to the text of raw.
ParsedHead parsed(const std::string& raw) {
  ParsedHead head;
  ParseOutcome outcome = parseRequestHead(raw, &head);
  // EXPECT, because a failing ASSERT returns without a value and so cannot stand in a function
  // that returns one. After a failure the caller's checks still run, on whatever the parse left in
  // the head.
  EXPECT_EQ(outcome.state, State::kComplete) << raw;
  return head;
}

TEST(ParseRequestHead, FillsTheRequest) {
  // Packs several rules into one head: an empty line before the request line, a blank after the
  // Host value, a value folded over two lines, two names that differ only in case, and an empty
  // value.
  ParsedHead head = parsed(
      "\r\nget /a%20b?x=1 HTTP/1.1\r\nHost: example.org:80 \r\nX-Long: one\r\n\ttwo\r\n"
      "x-long: three\r\nEmpty:\r\n\r\n");
  const Request& request = head.request;
  EXPECT_EQ(request.method, "get");
  // The target keeps its escapes and query as sent, while the URL's path below is decoded and the
  // query is split off.
  EXPECT_EQ(request.target, "/a%20b?x=1");
  EXPECT_EQ(request.protocol, "HTTP/1.1");
  EXPECT_EQ(request.protoMajor, 1);
  EXPECT_EQ(request.protoMinor, 1);
  EXPECT_EQ(request.url.path, "/a b");
  EXPECT_EQ(request.url.rawQuery, "x=1");
  EXPECT_EQ(request.headers.get("Host"), "example.org:80");
  // Four fields: the folded line joins the one before it, and X-Long and x-long stay separate, in
  // order and with their own spelling. ASSERT, since the indexing below would run past the end of
  // a shorter list.
  ASSERT_EQ(request.headers.fields().size(), 4u);
  EXPECT_EQ(request.headers.fields()[1].first, "X-Long");
  // The line break and the tab that begins the next line become a single space.
  EXPECT_EQ(request.headers.fields()[1].second, "one two");
  EXPECT_EQ(request.headers.fields()[2].first, "x-long");
  EXPECT_EQ(request.headers.get("Empty"), "");
  // An empty value alone does not show that the field was kept, so its presence is checked as
  // well.
  EXPECT_TRUE(request.headers.has("Empty"));

  // An absolute target's host stands in the URL beside the Host header.
  ParsedHead absolute = parsed("GET http://u@origin:8080/p HTTP/1.1\r\nHost: other\r\n\r\n");
  // The user part before the @ is not in the host, but the port is.
  EXPECT_EQ(absolute.request.url.host, "origin:8080");
  EXPECT_EQ(absolute.request.headers.get("Host"), "other");
  EXPECT_FALSE(parsed("GET / HTTP/1.0\r\n\r\n").request.headers.has("Host"));
  ParsedHead preface = parsed("PRI * HTTP/2.0\r\n\r\n");
  EXPECT_EQ(preface.request.protoMajor, 2);
  EXPECT_EQ(preface.request.url.path, "*");
}

// Each row puts its headers after a Host field, on 1.0 as well, so that none fails for lack of
// one. The expected values must hold together: length is 0 unless the kind is kLength.
TEST(ParseRequestHead, ReadsFramingPersistenceAndExpectation) {
  using Kind = BodyFraming::Kind;
  struct Case {
    const char* name;
    std::string headers;  // after the request line
    const char* protocol;
    Kind kind;
    std::uint64_t length;
    bool wantsClose;
    // True just where a 1.0 request asks to keep the connection and nothing overrides it:
    // "keep-alive, close" gives false here and true for wantsClose.
    bool http10KeepAlive;
    Expectation expect;
  };
  // The rows that mix framings deserve care. On 1.1, chunked beside Content-Length: 5 is read as
  // chunked with length 0 and wants a close. On 1.0 the coding is ignored and the length 5 counts,
  // yet the connection is still to close although the client sent keep-alive. A Content-Length of
  // 0 gives kNone, the same as no length at all, and leading zeros do not count towards overflow.
  const Case cases[] = {
      {"1.1 default", "", "HTTP/1.1", Kind::kNone, 0, false, false, Expectation::kNone},
      {"1.1 close", "Connection: close\r\n", "HTTP/1.1", Kind::kNone, 0, true, false,
       Expectation::kNone},
      {"1.1 close among tokens", "Connection: Upgrade, CLOSE\r\n", "HTTP/1.1", Kind::kNone, 0, true,
       false, Expectation::kNone},
      {"1.1 close in a second field", "Connection: foo\r\nConnection: close\r\n", "HTTP/1.1",
       Kind::kNone, 0, true, false, Expectation::kNone},
      {"1.0 default", "", "HTTP/1.0", Kind::kNone, 0, true, false, Expectation::kNone},
      {"1.0 keep-alive", "Connection: Keep-Alive\r\n", "HTTP/1.0", Kind::kNone, 0, false, true,
       Expectation::kNone},
      {"1.0 keep-alive and close", "Connection: keep-alive, close\r\n", "HTTP/1.0", Kind::kNone, 0,
       true, false, Expectation::kNone},
      {"length", "Content-Length: 0012\r\n", "HTTP/1.1", Kind::kLength, 12, false, false,
       Expectation::kNone},
      {"zero length", "Content-Length: 0\r\n", "HTTP/1.1", Kind::kNone, 0, false, false,
       Expectation::kNone},
      {"length with more zeros than 64 bits have digits",
       "Content-Length: 0000000000000000000000000012\r\n", "HTTP/1.1", Kind::kLength, 12, false,
       false, Expectation::kNone},
      {"length with blanks around it", "Content-Length: \t 7 \r\n", "HTTP/1.1", Kind::kLength, 7,
       false, false, Expectation::kNone},
      {"chunked", "Transfer-Encoding: chunked\r\n", "HTTP/1.1", Kind::kChunked, 0, false, false,
       Expectation::kNone},
      {"chunked beside a length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "HTTP/1.1",
       Kind::kChunked, 0, true, false, Expectation::kNone},
      {"coding on 1.0",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\nConnection: keep-alive\r\n", "HTTP/1.0",
       Kind::kLength, 5, true, false, Expectation::kNone},
      {"continue", "Expect: 100-Continue\r\n", "HTTP/1.1", Kind::kNone, 0, false, false,
       Expectation::kContinue},
      {"other expectation", "Expect: 200-ok\r\n", "HTTP/1.1", Kind::kNone, 0, false, false,
       Expectation::kUnsupported},
      {"empty expectation", "Expect:\r\n", "HTTP/1.1", Kind::kNone, 0, false, false,
       Expectation::kNone},
  };
  for (const Case& c : cases) {
    ParsedHead head =
        parsed(std::string("POST / ") + c.protocol + "\r\nHost: x\r\n" + c.headers + "\r\n");
    EXPECT_EQ(head.body.kind, c.kind) << c.name;
    EXPECT_EQ(head.body.length, c.length) << c.name;
    EXPECT_EQ(head.wantsClose, c.wantsClose) << c.name;
    EXPECT_EQ(head.http10KeepAlive, c.http10KeepAlive) << c.name;
    EXPECT_EQ(head.expect, c.expect) << c.name;
  }
}

}  // namespace
