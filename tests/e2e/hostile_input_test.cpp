// Bytes crafted to make the service and a peer in front of it disagree about
// where a request ends: on one connection, what follows a chunked body is
// answered as a request only when the body was framed by the rules, so no
// request can hide inside a body and none can pass for part of one.
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

// The largest request head the service takes (1 MiB and 4 KiB); it bounds
// trailer fields too.
constexpr size_t kMaxHeadBytes = (size_t{1} << 20) + 4096;

// Every answer in `bytes`, all of one connection up to its close.
std::vector<Answer> answersIn(std::string_view bytes) {
  std::vector<Answer> answers;
  while (!bytes.empty()) {
    Answer answer;
    size_t length = parseAnswer(bytes, false, true, &answer);
    if (length == 0) {
      ADD_FAILURE() << "not an answer: " << bytes;
      break;
    }
    answers.push_back(std::move(answer));
    bytes.remove_prefix(length);
  }
  return answers;
}

class HostileInputTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char* name : {"a.exe", "b.exe", "c.exe"}) {
      writeFile(std::string(kCatalogDir) + name + ".xml", catalogXml(name));
      writeFile(std::string(kDriverDir) + name, std::string("driver ") + name + "\n");
    }
  }
};

// Three requests on one connection: a GET for a.exe with the chunked body
// under test, then GETs for b.exe and c.exe, the last asking for a close.
// Each answer's body names the file it answers, so the bodies read back
// tell which requests were answered.
TEST_F(HostileInputTest, OnlyAWellFramedChunkedBodyLetsTheNextRequestsThrough) {
  const std::string first =
      "GET /download/driver/a.exe HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string second = requestText("GET", "/download/driver/b.exe");
  const std::string last = requestText("GET", "/download/driver/c.exe", "Connection: close\r\n");
  const std::vector<std::string> all = {"driver a.exe\n", "driver b.exe\n", "driver c.exe\n"};
  const std::vector<std::string> firstOnly = {"driver a.exe\n"};
  struct Case {
    const char* name;
    std::string body;  // what follows the first head, before the second request
    std::vector<std::string> answered;
  };
  const Case cases[] = {
      {"an empty body", "0\r\n\r\n", all},
      {"chunks with an extension and trailer fields, one continued",
       "3;name=v\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-Note:\r\n  more\r\n\r\n", all},
      {"bare LF line ends", "3\nabc\r\n0\n\n", all},
      // The request after the last chunk must not pass for trailer fields:
      // one request fewer would be answered than a peer in front sent.
      {"a request straight after the last chunk", "0\r\n" + second, firstOnly},
      {"a trailer line without a colon", "0\r\nnot a field\r\n\r\n", firstOnly},
      {"a bare CR in a chunk line", "3a\r\r\n" + std::string(0x3a, 'd') + "\r\n0\r\n\r\n",
       firstOnly},
      {"a bare CR in a trailer field", "0\r\nX-Checksum: 1\r2\r\n\r\n", firstOnly},
      {"trailer fields beyond the head limit",
       "0\r\nX-Big: " + std::string(kMaxHeadBytes, 'v') + "\r\n\r\n", firstOnly},
  };
  Service service;
  ASSERT_TRUE(service.start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection connection;
    connection.send(first + c.body + second + last);
    std::vector<std::string> bodies;
    for (const Answer& answer : answersIn(connection.readUntilClose())) {
      EXPECT_EQ(answer.status, 200) << answer.raw;
      bodies.push_back(answer.body);
    }
    EXPECT_EQ(bodies, c.answered);
  }
  EXPECT_TRUE(service.running());
}

}  // namespace
}  // namespace e2e
