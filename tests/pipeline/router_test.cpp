#include "pipeline/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "captured_stream.h"
#include "pipeline/logging_middleware.h"
#include "pipeline/middleware.h"
#include "pipeline/recovery.h"
#include "pipeline/status_handlers.h"
#include "support/recording_writer.h"
#include "support/run_task.h"
#include "test_request.h"

namespace {

using namespace naj;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The service's router: request log, recovery, 404/405 handlers and the two
// download routes, whose handlers here only name themselves in the body.
Router makeServiceRouter() {
  Router router;
  router.use(loggingMiddleware);
  router.use(applicationRecovery);
  router.setNotFoundHandler(notFound);
  router.setMethodNotAllowedHandler(notAllowed);
  router.handle({"GET", "HEAD"}, "/download/mgrcert",
                [](AnswerWriter& writer, Request&) { writer.write("mgrcert"); });
  router.handle({"GET", "HEAD"}, "/download/driver/{driverFilename}",
                [](AnswerWriter& writer, Request& request) {
                  const std::string* name = request.var("driverFilename");
                  writer.write("driver:" + (name ? *name : std::string("<none>")));
                });
  return router;
}

// Expected only on trailing-slash redirects; the clean-path rows list Location alone, so the two
// kinds of 301 can be told apart by their headers.
const char kHtml[] = "text/html; charset=utf-8";

}  // namespace

TEST(Router, DispatchesRedirectsRoutesAnd404And405) {
  struct Case {
    const char* method;
    std::string target;
    std::string decodedPath;
    int status;
    HeaderList headers;
    std::string body;
    std::string logTail;  // end of the request-log line; empty: no line
    const char* scheme = "";
    const char* host = "";
  };
  const Case cases[] = {
      // Routes.
      {"GET",
       "/download/mgrcert",
       "/download/mgrcert",
       200,
       {},
       "mgrcert",
       "\"GET /download/mgrcert HTTP/1.1\" 200 7\n"},
      {"HEAD",
       "/download/mgrcert?",
       "/download/mgrcert",
       200,
       {},
       "",
       "\"HEAD /download/mgrcert? HTTP/1.1\" 200 7\n"},
      {"GET",
       "/download/driver/tool.exe.sig",
       "/download/driver/tool.exe.sig",
       200,
       {},
       "driver:tool.exe.sig",
       "\"GET /download/driver/tool.exe.sig HTTP/1.1\" 200 19\n"},
      {"GET",
       "/download/driver/a%20b.bin",
       "/download/driver/a b.bin",
       200,
       {},
       "driver:a b.bin",
       "\"GET /download/driver/a%20b.bin HTTP/1.1\" 200 14\n"},
      // Clean-path redirect: any method, Location only, not logged.
      {"GET",
       "/download//mgrcert?x=1",
       "/download//mgrcert",
       301,
       {{"Location", "/download/mgrcert?x=1"}},
       "",
       ""},
      {"DELETE",
       "/download/./mgrcert",
       "/download/./mgrcert",
       301,
       {{"Location", "/download/mgrcert"}},
       "",
       ""},
      {"GET",
       "/download//mgrcert?",
       "/download//mgrcert",
       301,
       {{"Location", "/download/mgrcert?"}},
       "",
       ""},
      {"GET",
       "/download//mgrcert/",
       "/download//mgrcert/",
       301,
       {{"Location", "/download/mgrcert/"}},
       "",
       ""},
      {"GET",
       "/download/driver/..%2Fmgrcert",
       "/download/driver/../mgrcert",
       301,
       {{"Location", "/download/mgrcert"}},
       "",
       ""},
      {"GET",
       "/download/driver/%2E%2E/a%20b",
       "/download/driver/../a b",
       301,
       {{"Location", "/download/a%20b"}},
       "",
       ""},
      {"GET",
       "http://127.0.0.1:50502",
       "",
       301,
       {{"Location", "http://127.0.0.1:50502/"}},
       "",
       "",
       "http",
       "127.0.0.1:50502"},
      // Trailing-slash redirect: inside the middleware, so logged.
      {"GET",
       "/download/mgrcert/",
       "/download/mgrcert/",
       301,
       {{"Location", "/download/mgrcert"}, {"Content-Type", kHtml}},
       "<a href=\"/download/mgrcert\">Moved Permanently</a>.\n\n",
       "\"GET /download/mgrcert/ HTTP/1.1\" 301 52\n"},
      {"HEAD",
       "/download/mgrcert/",
       "/download/mgrcert/",
       301,
       {{"Location", "/download/mgrcert"}, {"Content-Type", kHtml}},
       "",
       "\"HEAD /download/mgrcert/ HTTP/1.1\" 301 0\n"},
      {"GET",
       "/download/driver/x.bin/?q=1",
       "/download/driver/x.bin/",
       301,
       {{"Location", "/download/driver/x.bin?q=1"}, {"Content-Type", kHtml}},
       "<a href=\"/download/driver/x.bin?q=1\">Moved Permanently</a>.\n\n",
       "\"GET /download/driver/x.bin/?q=1 HTTP/1.1\" 301 61\n"},
      {"GET",
       "/download/driver/%C3%A9/?a=<\"'&\xE9>",
       "/download/driver/\xC3\xA9/",
       301,
       {{"Location", "/download/driver/%C3%A9?a=<\"'&%e9>"}, {"Content-Type", kHtml}},
       "<a href=\"/download/driver/%C3%A9?a=&lt;&#34;&#39;&amp;\xE9&gt;\">Moved "
       "Permanently</a>.\n\n",
       "\"GET /download/driver/%C3%A9/?a=<\\\"'&\\xe9> HTTP/1.1\" 301 85\n"},
      {"GET",
       "http://127.0.0.1:50502/download/mgrcert/",
       "/download/mgrcert/",
       301,
       {{"Location", "http://127.0.0.1:50502/download/mgrcert"}, {"Content-Type", kHtml}},
       "<a href=\"http://127.0.0.1:50502/download/mgrcert\">Moved Permanently</a>.\n\n",
       "\"GET http://127.0.0.1:50502/download/mgrcert/ HTTP/1.1\" 301 74\n",
       "http",
       "127.0.0.1:50502"},
      // 405: a route knows the path but not the method; not logged.
      {"POST", "/download/mgrcert", "/download/mgrcert", 405, {}, "", ""},
      {"POST", "/download/mgrcert/", "/download/mgrcert/", 405, {}, "", ""},
      {"get", "/download/mgrcert", "/download/mgrcert", 405, {}, "", ""},
      {"PUT", "/download/driver/x.bin", "/download/driver/x.bin", 405, {}, "", ""},
      // 404: no route knows the path; not logged.
      {"POST", "/elsewhere", "/elsewhere", 404, {}, "", ""},
      {"GET", "/", "/", 404, {}, "", ""},
      {"GET", "/download/driver/", "/download/driver/", 404, {}, "", ""},
      {"GET", "/download/driver/a%2Fb", "/download/driver/a/b", 404, {}, "", ""},
      {"GET", "/Download/mgrcert", "/Download/mgrcert", 404, {}, "", ""},
      {"GET", "/download/mgrcert.sig", "/download/mgrcert.sig", 404, {}, "", ""},
  };
  const Router router = makeServiceRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request request = makeRequest(c.method, c.target, c.decodedPath);
    request.url.scheme = c.scheme;
    request.url.host = c.host;
    RecordingWriter writer;
    writer.headRequest = request.method == "HEAD";
    std::vector<std::string> logWrites;
    {
      CapturedStream out(STDOUT_FILENO);
      finished(router.serve(writer, request));
      logWrites = out.writes();
    }
    EXPECT_EQ(writer.status, c.status);
    const Headers::FieldList sent = writer.sentHeaders.fields();
    EXPECT_EQ(HeaderList(sent.begin(), sent.end()), c.headers);
    EXPECT_EQ(writer.body, c.body);
    if (c.logTail.empty()) {
      EXPECT_TRUE(logWrites.empty()) << logWrites.front();
    } else {
      ASSERT_EQ(logWrites.size(), 1u);
      const std::string& line = logWrites[0];
      EXPECT_TRUE(line.size() > c.logTail.size() &&
                  line.compare(line.size() - c.logTail.size(), c.logTail.size(), c.logTail) == 0)
          << line;
    }
  }
}

TEST(Router, TriesRoutesInOrderAndAnswers405OnlyWhenNoneMatches) {
  Router router;
  router.setNotFoundHandler(notFound);
  router.setMethodNotAllowedHandler(notAllowed);
  router.handle({"POST"}, "/x/{id}", [](AnswerWriter& w, Request&) { w.write("post"); });
  router.handle({"GET"}, "/x/{id}", [](AnswerWriter& w, Request&) { w.write("get"); });
  router.handle({"GET"}, "/x/{name}", [](AnswerWriter& w, Request&) { w.write("shadowed"); });
  router.handle({"PUT"}, "/y", [](AnswerWriter& w, Request&) { w.write("put"); });
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"POST", "/x/1", 200, "post"}, {"GET", "/x/1", 200, "get"}, {"DELETE", "/x/1", 405, ""},
      {"GET", "/y", 405, ""},        {"GET", "/z", 404, ""},
  };
  for (const Case& c : cases) {
    Request request = makeRequest(c.method, c.path, c.path);
    RecordingWriter writer;
    finished(router.serve(writer, request));
    EXPECT_EQ(writer.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(writer.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, WrapsOnlyRoutedRequestsInMiddlewareBuiltOnceFirstRegisteredOutermost) {
  std::vector<std::string> trace;
  int chainsBuilt = 0;
  auto layer = [&](std::string name) {
    return [&trace, &chainsBuilt, name](Handler next) -> Handler {
      ++chainsBuilt;
      return [&trace, name, next](AnswerWriter& w, Request& r) {
        trace.push_back(name + ">");
        finished(next(w, r));
        trace.push_back("<" + name);
      };
    };
  };
  Router router;
  router.use(layer("outer"));
  router.setNotFoundHandler(notFound);
  router.setMethodNotAllowedHandler(notAllowed);
  router.handle({"GET"}, "/a", [&](AnswerWriter&, Request&) { trace.push_back("handler"); });
  // A layer added after the route still wraps it.
  router.use(layer("inner"));
  const int builtBeforeServing = chainsBuilt;

  // The handler, and the trailing-slash redirect (which leaves no trace of
  // its own), each inside both layers; the same chains for every request.
  // (The handler sets no status: the recorder leaves it open.)
  struct Routed {
    const char* target;
    int status;
    std::vector<std::string> trace;
  };
  const Routed routed[] = {
      {"/a", 0, {"outer>", "inner>", "handler", "<inner", "<outer"}},
      {"/a/", 301, {"outer>", "inner>", "<inner", "<outer"}},
      {"/a", 0, {"outer>", "inner>", "handler", "<inner", "<outer"}},
  };
  for (const Routed& c : routed) {
    trace.clear();
    Request request = makeRequest("GET", c.target, c.target);
    RecordingWriter writer;
    finished(router.serve(writer, request));
    EXPECT_EQ(writer.status, c.status) << c.target;
    EXPECT_EQ(trace, c.trace) << c.target;
  }

  for (const char* target : {"//a", "/b", "/a/x"}) {
    for (const char* method : {"GET", "POST"}) {
      trace.clear();
      Request request = makeRequest(method, target, target);
      RecordingWriter writer;
      finished(router.serve(writer, request));
      EXPECT_TRUE(trace.empty()) << method << " " << target;
    }
  }
  Request wrongMethod = makeRequest("POST", "/a", "/a");
  RecordingWriter writer;
  finished(router.serve(writer, wrongMethod));
  EXPECT_EQ(writer.status, 405);
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(chainsBuilt, builtBeforeServing) << "serving a request built a chain";
}
