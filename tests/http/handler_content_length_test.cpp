// A Content-Length that a handler sets is read by the one Content-Length
// rule (the request's): a valid one frames the answer, any other text is
// dropped with a warning and the server frames the answer itself.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http_client.h"
#include "support/stderr_capture.h"

namespace {

using namespace naj;

TEST(HandlerContentLength, AValidLengthIsSentAsSetAnyOtherIsDroppedWithAWarning) {
  struct Case {
    std::string value;  // as the handler sets it; the body has 3 bytes
    bool kept;          // sent as it stands; else dropped and the server's "3" sent
  };
  const Case cases[] = {
      {"3", true},
      {"003", true},
      // More digits than 64 bits have, all but the last zeros: a valid length.
      {"0000000000000000000003", true},
      {"", false},
      {"+3", false},
      {"-3", false},
      {" 3", false},
      {"3 ", false},
      {"3, 3", false},
      {"0x3", false},
      {"9223372036854775808", false},  // beyond 63 bits
      {"18446744073709551619", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Content-Length: \"" + c.value + "\"");
    StderrCapture log;
    TestServer server([&c](AnswerWriter& w, Request&) {
      w.header().set("Content-Length", c.value);
      w.write("abc");
    });
    HttpClient client(server.port());
    client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::optional<Answer> answer = client.readAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->body, "abc");
    EXPECT_EQ(answer->headers.values("Content-Length").size(), 1u);
    EXPECT_EQ(answer->headers.get("Content-Length"), c.kept ? c.value : "3");
    const bool warned = log.text().find("http: invalid Content-Length of \"" + c.value + "\"\n") !=
                        std::string::npos;
    EXPECT_EQ(warned, !c.kept) << log.text();
  }
}

}  // namespace
