// The listener's own answers and the life of a connection, over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/connection.h"
#include "http_client.h"
#include "process_state.h"
#include "runtime/event_loop.h"
#include "runtime/task.h"
#include "support/stderr_capture.h"

namespace {

using namespace naj;

using namespace std::chrono_literals;

// These answers carry neither a length nor a date. The body runs to the close, so the tests can
// compare everything read up to the close with one fixed string.
std::string errorAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + body;
}

// The same text serves as status line and body. With a reason both read "400 Bad Request:
// malformed Host header", for example; with an empty one both are just "400 Bad Request".
std::string badRequest(const std::string& reason) {
  std::string text = reason.empty() ? "400 Bad Request" : "400 Bad Request: " + reason;
  return errorAnswer(text, text);
}

// Answers every request with its target as the body.
void echoTarget(AnswerWriter& writer, Request& request) { writer.write(request.target); }

TEST(Connection, RefusesUnparsableRequestsWithTheExactAnswerAndCloses) {
  struct Case {
    const char* request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", badRequest("missing required Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", badRequest("too many Host headers")},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", badRequest("malformed Host header")},
      {"GET / HTTP/1.1\r\nHost: a\r\nBad Name: v\r\n\r\n", badRequest("invalid header name")},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: \x01\r\n\r\n", badRequest("invalid header value")},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", badRequest("unsupported protocol version")},
      {"GARBAGE\r\n\r\n", badRequest("")},
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", badRequest("")},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       badRequest("")},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
       errorAnswer("501 Not Implemented", "Unsupported transfer encoding")},
  };
  std::atomic<int> handled{0};
  TestServer server([&](AnswerWriter&, Request&) { ++handled; });
  for (const Case& c : cases) {
    HttpClient client(server.port());
    client.send(c.request);
    EXPECT_EQ(client.readToClose(), c.answer) << c.request;
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST(Connection, HeadBeyondTheLimitGetsTheExact431) {
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large";
  TestServer server([](AnswerWriter& w, Request&) { w.write("ok"); });
  // A head of exactly the limit is served; one byte more is refused.
  for (size_t headSize : {kMaxRequestHeadBytes, kMaxRequestHeadBytes + 1}) {
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    head += std::string(headSize - head.size() - 4, 'f') + "\r\n\r\n";
    ASSERT_EQ(head.size(), headSize);
    HttpClient client(server.port());
    std::thread sender([&] { client.send(head); });
    if (headSize == kMaxRequestHeadBytes) {
      std::optional<Answer> answer = client.readAnswer();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, "ok");
    } else {
      EXPECT_EQ(client.readToClose(), k431);
    }
    sender.join();
  }
}

TEST(Connection, UnsupportedExpectationGets417AndCloses) {
  std::atomic<int> handled{0};
  TestServer server([&](AnswerWriter&, Request&) { ++handled; });
  HttpClient client(server.port());
  client.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: something-else\r\nContent-Length: 3\r\n\r\n");
  std::optional<Answer> answer = client.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 417 Expectation Failed");
  EXPECT_EQ(answer->headers.get("Connection"), "close");
  EXPECT_TRUE(client.closedWithin(2000));
  EXPECT_EQ(handled.load(), 0);
}

TEST(Connection, ContinueExpectationReachesTheHandlerAndEndsTheConnection) {
  // The body is never asked for, so what follows cannot be read as a request.
  TestServer server(echoTarget);
  HttpClient client(server.port());
  client.send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::optional<Answer> answer = client.readAnswer();
  ASSERT_TRUE(answer.has_value());
  // The handler answers although the announced body never arrives, which shows that it runs before
  // the body is read.
  EXPECT_EQ(answer->body, "/up");
  EXPECT_EQ(answer->headers.get("Connection"), "close");
  EXPECT_TRUE(client.closedWithin(2000));
}

TEST(Connection, OptionsAsteriskIsAnsweredByTheServer) {
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  };
  const Case cases[] = {
      {"no body", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"small body read and dropped",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", true},
      {"small chunked body",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       true},
      {"body beyond 4096 bytes",
       "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'),
       false},
  };
  std::atomic<int> handled{0};
  TestServer server([&](AnswerWriter& w, Request& r) {
    ++handled;
    echoTarget(w, r);
  });
  for (const Case& c : cases) {
    HttpClient client(server.port());
    client.send(c.request);
    std::optional<Answer> answer = client.readAnswer();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(answer->headers.get("Content-Length"), "0") << c.name;
    EXPECT_EQ(answer->headers.has("Content-Type"), false) << c.name;
    if (c.kept) {
      client.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
      std::optional<Answer> next = client.readAnswer();
      ASSERT_TRUE(next.has_value()) << c.name;
      EXPECT_EQ(next->body, "/next") << c.name;
    } else {
      EXPECT_EQ(answer->headers.get("Connection"), "close") << c.name;
      EXPECT_TRUE(client.closedWithin(2000)) << c.name;
    }
  }
  EXPECT_EQ(handled.load(), 3);  // only the /next requests
}

// The bodies hold text that looks like a request. If the 5 bytes "GET /" after the second head
// were not skipped, the next request line would read "GET /POST /3". The empty line before the
// HEAD request must be passed over as well.
TEST(Connection, PipelinedRequestsAreAnsweredInOrderPastTheirBodies) {
  TestServer server(echoTarget);
  HttpClient client(server.port());
  client.send(
      "GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nGET /"
      "POST /3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nGET \r\n0\r\nTrailer: x\r\n\r\n"
      "\r\nHEAD /4 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /5 HTTP/1.0\r\n\r\n");
  for (const char* expected : {"/1", "/2", "/3"}) {
    std::optional<Answer> answer = client.readAnswer();
    ASSERT_TRUE(answer.has_value()) << expected;
    EXPECT_EQ(answer->body, expected);
  }
  // The argument says that no body follows. Length 2 is that of "/4", which the handler wrote but
  // HEAD does not send; taking two bytes for it would eat into the answer to /5.
  std::optional<Answer> head = client.readAnswer(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->headers.get("Content-Length"), "2");
  std::optional<Answer> last = client.readAnswer();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "/5");
  EXPECT_TRUE(client.closedWithin(2000));  // HTTP/1.0 without keep-alive
}

// The handler answers without looking at the body, so the fault shows only when the server skips
// the body to find the next request. "zz" is no hexadecimal size, the end cannot be found, and the
// connection has to end.
TEST(Connection, MalformedChunkedBodyEndsTheConnectionAfterTheAnswer) {
  TestServer server(echoTarget);
  HttpClient client(server.port());
  client.send("POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  std::optional<Answer> answer = client.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "/a");
  EXPECT_TRUE(client.closedWithin(2000));
}

// Waits on the handler's loop, which serves its other connections meanwhile.
Task<> pause(std::chrono::milliseconds time) {
  co_await SleepUntil(*EventLoop::current(), std::chrono::steady_clock::now() + time);
}

TEST(Connection, ConnectionsAreServedAtTheSameTime) {
  std::atomic<bool> secondServed{false};
  // One loop: the two connections share it.
  TestServer server(
      [&](AnswerWriter& w, Request& r) -> Task<> {
        if (r.target == "/first") {
          // Waits for the second connection's request, which must not queue
          // behind this one.
          for (int i = 0; i < 500 && !secondServed; ++i) co_await pause(10ms);
          w.write(secondServed ? "after second" : "alone");
        } else {
          secondServed = true;
        }
      },
      1);
  HttpClient first(server.port());
  first.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  HttpClient second(server.port());
  second.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(second.readAnswer().has_value());
  std::optional<Answer> answer = first.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "after second");
}

TEST(Connection, HandlerExceptionIsLoggedAndClosesOnlyThatConnection) {
  StderrCapture log;
  TestServer server([](AnswerWriter& w, Request& r) {
    if (r.target == "/boom") {
      w.write("partial");
      throw std::runtime_error("boom");
    }
    echoTarget(w, r);
  });
  HttpClient bystander(server.port());
  HttpClient client(server.port());
  client.send("GET /boom HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.readToClose(), "");  // no answer at all

  bystander.send("GET /still HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> answer = bystander.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "/still");
  HttpClient later(server.port());
  later.send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(later.readAnswer().has_value());

  std::string text = log.text();
  size_t at = text.find("http: panic serving 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << text;
  size_t lineEnd = text.find('\n', at);
  EXPECT_EQ(text.substr(lineEnd - 6, 6), ": boom") << text;
  // The stack trace follows, one frame per line.
  std::string trace = text.substr(lineEnd + 1);
  size_t frames = 0;
  for (size_t i = trace.find(" [0x"); i != std::string::npos; i = trace.find(" [0x", i + 1))
    ++frames;
  EXPECT_GE(frames, 3u) << text;
}

TEST(Connection, SecondStatusIsIgnoredWithAWarning) {
  StderrCapture log;
  TestServer server([](AnswerWriter& w, Request&) {
    w.write("body");
    w.setStatus(500);
  });
  HttpClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::optional<Answer> answer = client.readAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answer->body, "body");
  EXPECT_NE(log.text().find("http: superfluous status write of 500; status 200 already fixed\n"),
            std::string::npos)
      << log.text();
}

TEST(Connection, RequestCarriesTheClientAddressAndACancelSignalThatFiresWhenTheClientGoes) {
  std::atomic<bool> firedBeforeClose{true};
  std::atomic<bool> firedAfterClose{false};
  std::string remote;
  std::atomic<bool> done{false};
  std::atomic<bool> checkedBeforeClose{false};
  TestServer server([&](AnswerWriter&, Request& r) -> Task<> {
    remote = r.remoteAddr;
    // About to wait for something other than the socket.
    r.cancel.watch();
    firedBeforeClose = r.cancel.fired();
    checkedBeforeClose = true;
    // The client half-closes after sending: the signal fires while the
    // handler still runs.
    for (int i = 0; i < 500 && !r.cancel.fired(); ++i) co_await pause(10ms);
    firedAfterClose = r.cancel.fired();
    done = true;
  });
  HttpClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return checkedBeforeClose.load(); }));
  ::shutdown(client.fd(), SHUT_WR);
  client.readToClose();
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(firedBeforeClose.load());
  EXPECT_TRUE(firedAfterClose.load());
  EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
}

TEST(Connection, LoopThreadsBlockSigpipeAndTheStartingThreadDoesNot) {
  std::atomic<int> blockedOnConnection{-1};
  TestServer server([&](AnswerWriter&, Request&) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blockedOnConnection = sigismember(&mask, SIGPIPE);
  });
  HttpClient client(server.port());
  client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.readAnswer().has_value());
  EXPECT_EQ(blockedOnConnection.load(), 1);
  sigset_t mine;
  pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(sigismember(&mine, SIGPIPE), 0);
}

// A file of `size` bytes whose byte i is 'a' + i % 26, open for reading.
int makeFile(size_t size) {
  // A writable array, since mkstemp puts the real name in place of the X's. The file is unlinked
  // at once and lives on until its descriptor is closed, so no test has to remove it.
  char path[] = "/tmp/http-sendfile-XXXXXX";
  int fd = ::mkstemp(path);
  ::unlink(path);
  std::string block(1 << 16, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  // The same 65536-byte block is written again and again, the last time cut to what is left. As
  // 65536 is not a multiple of 26, the letters start again at 'a' with each block; compare with
  // bytes read back from the file, not with a formula over the whole length.
  for (size_t written = 0; written < size;) {
    size_t step = std::min(block.size(), size - written);
    if (::write(fd, block.data(), step) != static_cast<ssize_t>(step)) std::abort();
    written += step;
  }
  return fd;
}

TEST(Connection, SendFileStreamsTheFileInEachFraming) {
  int file = makeFile(100000);
  std::string expected(100000, '\0');
  ASSERT_EQ(::pread(file, expected.data(), expected.size(), 0), 100000);
  struct Case {
    const char* name;
    const char* request;
    bool setLength;
    const char* framing;  // the header that must frame the body
  };
  const Case cases[] = {
      {"announced length", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, "Content-Length"},
      {"chunked", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, "Transfer-Encoding"},
      {"to the close", "GET / HTTP/1.0\r\n\r\n", false, nullptr},
  };
  for (const Case& c : cases) {
    TestServer server([&](AnswerWriter& w, Request&) -> Task<> {
      if (c.setLength) w.header().set("Content-Length", "99000");
      w.write("");  // nothing; the file follows
      EXPECT_EQ(co_await w.sendFile(file, 1000, 99000), 99000u);
    });
    HttpClient client(server.port());
    client.send(c.request);
    std::optional<Answer> answer = client.readAnswer();
    ASSERT_TRUE(answer.has_value()) << c.name;
    if (c.framing != nullptr) {
      EXPECT_TRUE(answer->headers.has(c.framing)) << c.name;
    }
    EXPECT_EQ(answer->headers.get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_TRUE(answer->body == expected.substr(1000)) << c.name;
  }
  ::close(file);
}

TEST(Connection, ClientLeavingDuringSendFileDoesNotEndTheProcess) {
  constexpr size_t kSize = 64u << 20;
  int file = makeFile(kSize);
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> done{false};
  TestServer server([&](AnswerWriter& w, Request& r) -> Task<> {
    if (r.target != "/big") co_return;
    w.header().set("Content-Length", std::to_string(kSize));
    sent = co_await w.sendFile(file, 0, kSize);
    done = true;
  });
  {
    HttpClient client(server.port());
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    client.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    char some[1024];
    ASSERT_GT(::recv(client.fd(), some, sizeof some, 0), 0);
  }  // closed with most of the file unread: the server's sendfile(2) fails
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done.load());
  EXPECT_LT(sent.load(), kSize);

  HttpClient next(server.port());
  next.send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(next.readAnswer().has_value());
  ::close(file);
}

// Answers with the target and the X-Echo header.
void echoTargetAndHeader(AnswerWriter& writer, Request& request) {
  writer.write(request.target + " " + std::string(request.headers.get("X-Echo")));
}

TEST(Connection, HeadsArrivingOneByteAtATimeAreAssembledAcrossWaits) {
  // Each byte is taken by the server before the next is sent, so every
  // connection waits between any two bytes: inside the leading empty lines,
  // between CR and LF, and with a complete head followed by the start of the
  // next one.
  constexpr int kConnections = 16;
  TestServer server(echoTargetAndHeader);
  std::vector<std::unique_ptr<HttpClient>> clients;
  std::vector<std::string> streams;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.port()));
    std::string n = std::to_string(i);
    // The stream starts with two empty lines, one ended by CRLF and one by LF. The first head ends
    // its lines with CRLF and the second with LF alone, so both forms are cut at every position.
    streams.push_back("\r\n\nGET /a/" + n + " HTTP/1.1\r\nHost: x\r\nX-Echo: one " + n +
                      "\r\n\r\nGET /b/" + n + " HTTP/1.1\nHost: x\nX-Echo: two\n\n");
  }
  // The last stream is among the longest: its number has two digits and appears three times, which
  // makes it 3 bytes longer than those of connections 0 to 9. The check inside the loop skips
  // streams that have already ended.
  for (size_t at = 0; at < streams.back().size(); ++at) {
    for (int i = 0; i < kConnections; ++i) {
      if (at < streams[i].size()) clients[i]->send(streams[i].substr(at, 1));
    }
    // Waits until the server has read what was sent. Without this, bytes would pile up in the
    // socket and several could be taken in one read, so heads would no longer be split at each
    // byte.
    ASSERT_TRUE(eventually([&] { return unreadOnPort(server.port()) == 0; })) << "byte " << at;
  }
  for (int i = 0; i < kConnections; ++i) {
    std::string n = std::to_string(i);
    for (const std::string& expected : {"/a/" + n + " one " + n, "/b/" + n + " two"}) {
      std::optional<Answer> answer = clients[i]->readAnswer();
      ASSERT_TRUE(answer.has_value()) << expected;
      EXPECT_EQ(answer->body, expected);
    }
  }
}

TEST(Connection, WaitingConnectionsHoldNoThread) {
  // Half of the connections wait after an answer, the other half in the
  // middle of a head. The server's threads are its loops alone, however many
  // connections wait; each is then served when its bytes come.
  constexpr int kConnections = 200;
  constexpr int kLoops = 2;
  raiseDescriptorLimit();
  std::thread([] {}).join();  // ThreadSanitizer starts a thread of its own with the first one
  int before = processThreads();
  TestServer server(echoTargetAndHeader, kLoops);
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.port()));
    if (i % 2 == 0) {
      clients.back()->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(clients.back()->readAnswer().has_value());
    } else {
      clients.back()->send("GET /half HTTP/1.1\r\nHost: x\r\nX-Ec");
    }
  }
  ASSERT_TRUE(eventually([&] { return unreadOnPort(server.port()) == 0; }));
  EXPECT_EQ(processThreads(), before + kLoops);
  for (int i = 0; i < kConnections; ++i) {
    clients[i]->send(i % 2 == 0 ? "GET /second HTTP/1.1\r\nHost: x\r\nX-Echo: e\r\n\r\n"
                                : "ho: e\r\n\r\n");
  }
  for (int i = 0; i < kConnections; ++i) {
    std::optional<Answer> answer = clients[i]->readAnswer();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->body, i % 2 == 0 ? "/second e" : "/half e");
  }
}

// Each body is made of request text cut in two. For the announced length, "GET /" and "2 HTTP/"
// are 5 + 7 = 12 bytes; a skipper that stopped too early or too late would produce a wrong target
// or a bad request.
TEST(Connection, PipelinedRequestsArrivingWithTheEndOfABodyAreAnsweredInOrder) {
  // The handler leaves the body unread; the server skips its end, which
  // comes together with the next requests and the start of another head.
  struct Case {
    const char* name;
    std::string head;
    std::string bodyStart;
    std::string bodyEnd;
  };
  const Case cases[] = {
      {"length", "POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", "GET /", "2 HTTP/"},
      {"chunked", "POST /1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nGET /",
       "\r\n2\r\n2 \r\n0\r\n\r\n"},
  };
  TestServer server(echoTargetAndHeader);
  for (const Case& c : cases) {
    HttpClient client(server.port());
    client.send(c.head + c.bodyStart);
    // This answer must arrive while the rest of the body has not been sent, so the server sends it
    // before it skips the body.
    std::optional<Answer> first = client.readAnswer();
    ASSERT_TRUE(first.has_value()) << c.name;
    EXPECT_EQ(first->body, "/1 ") << c.name;
    client.send(c.bodyEnd + "GET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 HTTP/1.1\r\nHost: x\r\n\r\n" +
                "GET /4 HTTP/1.1\r\nHo");
    for (const char* expected : {"/2 ", "/3 "}) {
      std::optional<Answer> answer = client.readAnswer();
      ASSERT_TRUE(answer.has_value()) << c.name << " " << expected;
      EXPECT_EQ(answer->body, expected) << c.name;
    }
    // Makes sure the server has read the cut head of /4 along with the rest. The bytes sent next
    // then have to be joined to what it kept.
    ASSERT_TRUE(eventually([&] { return unreadOnPort(server.port()) == 0; }));
    client.send("st: x\r\nX-Echo: last\r\n\r\n");
    std::optional<Answer> last = client.readAnswer();
    ASSERT_TRUE(last.has_value()) << c.name;
    EXPECT_EQ(last->body, "/4 last") << c.name;
  }
}

TEST(Connection, ClientClosingWhileWaitingEndsTheConnection) {
  struct Case {
    const char* name;
    const char* sent;   // after one request and its answer
    bool halfClose;     // shutdown(SHUT_WR) instead of close, then read
    std::string reply;  // what the server sends before closing
  };
  const Case cases[] = {
      {"idle, closed", "", false, ""},
      {"idle, half-closed", "", true, ""},
      {"line ends only, half-closed", "\r\n\r\n", true, ""},
      {"half a head, closed", "GET /next HTTP/1.1\r\nHo", false, ""},
      {"half a head, half-closed", "GET /next HTTP/1.1\r\nHo", true, badRequest("")},
  };
  std::atomic<int> handled{0};
  TestServer server([&](AnswerWriter& w, Request& r) {
    ++handled;
    echoTarget(w, r);
  });
  for (const Case& c : cases) {
    auto client = std::make_unique<HttpClient>(server.port());
    client->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client->readAnswer().has_value()) << c.name;
    int descriptors = openDescriptors() - 2;  // without both ends of this connection
    client->send(c.sent);
    ASSERT_TRUE(eventually([&] { return unreadOnPort(server.port()) == 0; })) << c.name;
    if (c.halfClose) {
      ::shutdown(client->fd(), SHUT_WR);
      EXPECT_EQ(client->readToClose(), c.reply) << c.name;
    }
    client.reset();
    // The server has closed its end too.
    EXPECT_TRUE(eventually([&] { return openDescriptors() == descriptors; }))
        << c.name << ": " << openDescriptors() << " descriptors, " << descriptors
        << " without the connection";
  }
  EXPECT_EQ(handled.load(), 5);  // only the first requests
}

}  // namespace

TEST(Connection, LastAnswerSurvivesBytesTheClientSentAfterIt) {
  // The server closes after these answers while the client's further bytes
  // are still unread. Closing at once would reset the connection and drop
  // the end of the answer that is still in the server's send queue.
  struct Case {
    const char* name;
    std::string sent;
  };
  const std::string more(1 << 20, 'x');
  const Case cases[] = {
      {"pipelined after Connection: close",
       "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\nGET /more HTTP/1.1\r\n" + more},
      {"unread body", "POST /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(more.size()) + "\r\n\r\n" + more},
      {"HTTP/1.0", "GET /last HTTP/1.0\r\n\r\n" + more},
  };
  const std::string body(4 << 20, 'a');
  TestServer server([&](AnswerWriter& w, Request&) { w.write(body); });
  for (const Case& c : cases) {
    HttpClient client(server.port());
    std::thread sender([&] { client.send(c.sent); });
    std::optional<Answer> answer = client.readAnswer();
    ::shutdown(client.fd(), SHUT_RDWR);  // ends a send that the server no longer reads
    sender.join();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->body.size(), body.size()) << c.name;
  }
}
