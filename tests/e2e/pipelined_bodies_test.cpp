// Requests that follow a request body on a kept connection: wherever the
// client's sends cut the end of the body and the heads after it, every
// request is answered, in order, and nothing of one is taken for the next.
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

class PipelinedBodyTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
      writeFile(kCatalogDir + std::string(name) + ".xml", catalogXml(name));
    }
    writeFile(kDriverDir + std::string("one.bin"), "first\n");
    writeFile(kDriverDir + std::string("two.bin"), "second\n");
    writeFile(kDriverDir + std::string("three.bin"), "third\n");
    ASSERT_TRUE(service_.start());
  }

  Service service_;
};

TEST_F(PipelinedBodyTest, RequestsAfterABodyAreAnsweredWhereverTheSendsCutThem) {
  struct First {
    const char* name;
    std::string request;  // ends with its body
    int status;
    const char* body;
  };
  const std::string target = "/download/driver/one.bin";
  const std::string length = "Content-Length: 10\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const First firsts[] = {
      {"GET, Content-Length", requestText("GET", target, length) + "0123456789", 200, "first\n"},
      {"POST, Content-Length", requestText("POST", target, length) + "0123456789", 405, nullptr},
      {"GET, chunked", requestText("GET", target, chunked) + "a\r\n0123456789\r\n0\r\n\r\n", 200,
       "first\n"},
      {"POST, chunked with a trailer",
       requestText("POST", target, chunked) + "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX-Sum: 7\r\n\r\n", 405,
       nullptr},
  };
  const std::string second = requestText("GET", "/download/driver/two.bin");
  const std::string third = requestText("HEAD", "/download/driver/three.bin");
  // Where the sends are cut, counted from the end of the first request's
  // body (the first send always holds its head).
  struct Cuts {
    const char* name;
    std::vector<int> cuts;
  };
  const int intoThird = static_cast<int>(second.size()) + 4;
  const Cuts patterns[] = {
      {"the body's last 3 bytes and both requests in one send", {-3}},
      {"the body's last byte with the next head's first bytes", {-1, 4}},
      {"the body's last 3 bytes, the second request, the third's first bytes", {-3, intoThird}},
  };
  // A pause between sends, so that the service has read the one before: the
  // cut then falls between its reads too.
  constexpr auto kPause = 20ms;

  for (const First& first : firsts) {
    for (const Cuts& pattern : patterns) {
      SCOPED_TRACE(std::string(first.name) + "; " + pattern.name);
      const std::string stream = first.request + second + third;
      Connection connection(ConnectOptions{.noDelay = true});
      size_t from = 0;
      for (int cut : pattern.cuts) {
        size_t at = static_cast<size_t>(static_cast<int>(first.request.size()) + cut);
        connection.send(stream.substr(from, at - from));
        std::this_thread::sleep_for(kPause);
        from = at;
      }
      connection.send(stream.substr(from));

      std::optional<Answer> answer = connection.readAnswer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, first.status) << answer->raw;
      if (first.body != nullptr) {
        EXPECT_EQ(answer->body, first.body);
      }
      answer = connection.readAnswer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200) << answer->raw;
      EXPECT_EQ(answer->body, "second\n");
      answer = connection.readAnswer(true);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200) << answer->raw;
      EXPECT_EQ(answer->header("Content-Length"), "6");
      // Nothing was left over: the next request parses as the first byte of one.
      connection.send(requestText("GET", "/nowhere"));
      answer = connection.readAnswer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 404) << answer->raw;
    }
  }
}

}  // namespace
}  // namespace e2e
