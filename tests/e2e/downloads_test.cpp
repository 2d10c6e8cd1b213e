// Driver downloads through the real binary: the catalog scan at start, which
// names are granted, and the static file answer as clients see it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

using Messages = std::vector<std::string>;

// Both constants name the same second and must change together.
const long long kModified = 1700000000;
const char kModifiedText[] = "Tue, 14 Nov 2023 22:13:20 GMT";

// 1000 bytes, no two neighbouring offsets alike, so an off-by-one shows.
std::string toolBytes() {
  std::string bytes = "MZ";
  // Offset 2 gives '#', offset 88 'y' and offset 89 '!' again. A slice taken from the wrong place
  // therefore differs unless it is off by a multiple of 89.
  for (size_t i = bytes.size(); i < 1000; ++i) bytes.push_back(static_cast<char>('!' + i % 89));
  return bytes;
}

TEST_F(ServiceTest, CatalogScanAtStartLogsEveryCatalogFileInByteOrder) {
  std::string catalog = kCatalogDir;
  writeFile(catalog + "b.xml", catalogXml("b.bin", "B", "2.0"));
  writeFile(catalog + "a.xml", catalogXml("a.bin", "A", "1.0"));
  writeFile(catalog + "dup.xml", catalogXml("a.bin", "Dup", "3"));
  writeFile(catalog + "c.txt", "not a catalog file");
  writeFile(catalog + "DRIVER.XML", catalogXml("upper.bin"));
  writeFile(catalog + "empty.xml", "");
  makeDirectory(catalog + "old.xml");
  writeFile(catalog + "nofile.xml", catalogXml(""));
  writeFile(catalog + "wrong.xml", "<BrandedDriver><filename>w.bin</filename></BrandedDriver>");
  writeFile(catalog + "order.xml",
            "<brandedDriver><filename>o.bin</filename><order>256</order></brandedDriver>");

  Service service;
  ASSERT_TRUE(service.start());
  Messages messages = service.logMessages();
  ASSERT_EQ(messages.size(), 14u) << service.processLog();
  const std::string orderPrefix = "Error processing driver catalog file order.xml: ";
  EXPECT_EQ(messages[7].substr(0, orderPrefix.size()), orderPrefix);
  EXPECT_TRUE(messages[7].ends_with("value out of range")) << messages[7];
  messages[7] = "(order line)";
  EXPECT_EQ(messages, (Messages{
                          "Loading config: /etc/najdb.conf",
                          "Loading drivers from /opt/naj/var/drivers/branded/catalog/",
                          "Adding driver A, version 1.0, file a.bin",
                          "Adding driver B, version 2.0, file b.bin",
                          "Adding driver Dup, version 3, file a.bin",
                          "Error processing driver catalog file empty.xml: EOF",
                          "Error processing driver catalog file old.xml: read "
                          "/opt/naj/var/drivers/branded/catalog//old.xml: is a directory",
                          "(order line)",
                          "Error processing driver catalog file wrong.xml: expected element type "
                          "<brandedDriver> but have <BrandedDriver>",
                          "Read 2 drivers",
                          "Connecting to database: 127.0.0.1",
                          "Connected to database",
                          servingLine(loopsOfAServiceStartedHere()),
                          "Listerning on 127.0.0.1:50502",
                      }));
}

// FIFOs and a link to a device, in the catalog and among the driver files:
// nothing blocks, nothing is read without end, and the service answers.
TEST_F(ServiceTest, SpecialFilesNeitherBlockNorNeverEnd) {
  std::string catalog = kCatalogDir;
  std::string drivers = kDriverDir;
  // Opening a FIFO to read normally waits for a writer, and /dev/zero has no end, so a scan that
  // simply read them would hang at start.
  ASSERT_EQ(::mkfifo((catalog + "fifo.xml").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (catalog + "zero.xml").c_str()), 0);
  // These catalog entries grant the names, so the requests below get as far as the special files
  // themselves. tool.exe also grants tool.exe.sig, which is a FIFO here.
  for (const char* name : {"pipe.bin", "zero.bin", "tool.exe"}) {
    writeFile(catalog + name + ".xml", catalogXml(name));
  }
  ASSERT_EQ(::mkfifo((drivers + "pipe.bin").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (drivers + "zero.bin").c_str()), 0);
  writeFile(drivers + "tool.exe", "tool\n");
  ASSERT_EQ(::mkfifo((drivers + "tool.exe.sig").c_str(), 0644), 0);

  Service service;
  ASSERT_TRUE(service.start());
  const std::string prefix = "Error processing driver catalog file ";
  Messages messages = service.logMessages();
  // The catalog path already ends in a slash, so the expected text has two, as in the service's
  // own message.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      prefix + "fifo.xml: read " + catalog + "/fifo.xml: not a regular file"),
            messages.end())
      << service.processLog();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      prefix + "zero.xml: read " + catalog + "/zero.xml: not a regular file"),
            messages.end())
      << service.processLog();

  // The body matters: a granted name whose file cannot be served gets this text, while a name that
  // is not granted gets an empty 404.
  for (const char* name : {"pipe.bin", "zero.bin", "tool.exe.sig"}) {
    SCOPED_TRACE(name);
    Answer answer = fetch(std::string("/download/driver/") + name);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "404 page not found\n");
  }
  // The FIFO in place of the signature must not keep the driver itself from being served.
  EXPECT_EQ(fetch("/download/driver/tool.exe").body, "tool\n");
}

class DownloadTest : public ServiceTest {
 protected:
  // The service reads the catalog when it starts, so the files have to be there before start().
  // The set is uneven by design of the cases: x.signed.exe has a signature but no driver file,
  // nosig.bin has no signature, and other.exe is on disk but not in the catalog.
  void SetUp() override {
    ServiceTest::SetUp();
    std::string catalog = kCatalogDir;
    std::string drivers = kDriverDir;
    for (const char* name :
         {"tool.exe", "x.signed.exe", "nosig.bin", "a.sig", "epoch.bin", "blob", "notes.xml"}) {
      writeFile(catalog + name + ".xml", catalogXml(name));
    }
    writeFile(drivers + "tool.exe", tool_);
    setModificationTime(drivers + "tool.exe", kModified);
    writeFile(drivers + "tool.exe.sig", "signature of tool.exe\n");
    writeFile(drivers + "x.signed.exe.sig", "signature of x.signed.exe\n");
    writeFile(drivers + "nosig.bin", "a driver without signature file\n");
    writeFile(drivers + "a.sig", "listed under its own name\n");
    writeFile(drivers + "other.exe", "not listed\n");
    writeFile(drivers + "epoch.bin", "modified at the epoch\n");
    setModificationTime(drivers + "epoch.bin", 0);
    // The name has no extension, so the type can only come from the content, which starts with the
    // zip signature.
    writeFile(drivers + "blob", std::string("PK\x03\x04", 4) + "zip-like");
    writeFile(drivers + "notes.xml", "<notes/>");
    ASSERT_TRUE(service_.start());
  }

  const std::string tool_ = toolBytes();
  Service service_;
};

// x.signed.exe.sig is served although x.signed.exe itself does not exist: the grant comes from the
// catalog entry, not from the driver file.
TEST_F(DownloadTest, ListedFilesAndTheirSignaturesAreServed) {
  struct Case {
    const char* name;
    std::string body;
    const char* contentType;
  };
  const Case cases[] = {
      {"tool.exe", tool_, "application/x-msdos-program"},
      {"tool.exe.sig", "signature of tool.exe\n", "text/x-signature; charset=utf-8"},
      {"x.signed.exe.sig", "signature of x.signed.exe\n", "text/x-signature; charset=utf-8"},
      {"blob", std::string("PK\x03\x04", 4) + "zip-like", "application/zip"},
      {"notes.xml", "<notes/>", "text/xml; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlResult result = curl(std::string("/download/driver/") + c.name);
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.answer.status, 200);
    EXPECT_EQ(result.answer.body, c.body);
    EXPECT_EQ(result.answer.header("Content-Type"), c.contentType);
    EXPECT_EQ(result.answer.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(result.answer.header("Content-Length"), std::to_string(c.body.size()));
  }
  EXPECT_EQ(curl("/download/driver/tool.exe").answer.header("Last-Modified"), kModifiedText);

  // A file answer is logged with status 200 and size 0: its content is not counted.
  ASSERT_TRUE(service_.waitForRequestLogLines(6));
  // The six lines waited for are the five cases and the Last-Modified request; index 0 is the
  // first case, tool.exe.
  EXPECT_TRUE(std::regex_search(service_.requestLogLines()[0],
                                std::regex(R"("GET /download/driver/tool\.exe HTTP/1\.1" 200 0$)")))
      << service_.requestLog();
}

TEST_F(DownloadTest, UnlistedNamesGetABare404AndMissingFilesAPlainOne) {
  // other.exe exists but is not listed. a.sig is both listed and on disk, yet is refused, which
  // fits a .sig name being looked up as the signature of "a". tool.exe.SIG shows that the suffix
  // is case-sensitive, and tool.exe.sig.sig that one suffix is taken off, not two.
  for (const char* name : {"other.exe", "a.sig", "tool.exe.SIG", "tool.exe.sig.sig", "absent"}) {
    SCOPED_TRACE(name);
    Answer answer = fetch(std::string("/download/driver/") + name);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.header("Content-Length"), "0");
    EXPECT_EQ(answer.header("Content-Type"), std::nullopt);
    EXPECT_EQ(answer.body, "");
  }
  // Granted through nosig.bin, so the request reaches the file lookup and fails there, with the
  // plain text answer.
  Answer missing = fetch("/download/driver/nosig.bin.sig");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(DownloadTest, RangesAndConditionsAsCurlSeesThem) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    // nullopt demands that the header is absent, not merely empty.
    std::optional<std::string> contentRange;
    std::string body;
  };
  const std::string whole = tool_;
  const std::string overlap = "invalid range: failed to overlap\n";
  // For a range that cannot be parsed, such as 5-1 (end before start) or an unknown unit; no
  // Content-Range comes with it.
  const std::string invalid = "invalid range\n";
  auto header = [](const std::string& line) { return std::vector<std::string>{"-H", line}; };
  // `a` is a copy, so the caller's list stays as it was.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Equal to the file's time, so it counts as not modified and gives 304; one second earlier gives
  // 200. The two other spellings of this second in the table are the older HTTP date forms, which
  // must be understood too.
  const std::string since = std::string("If-Modified-Since: ") + kModifiedText;
  // "-100" means the last 100 bytes, so 1000 - 100 = 900 is the first offset, and 0-5000 is cut to
  // 0-999. Two full ranges would add up to 2000 bytes, more than the file, and give the plain 200.
  // The tag "v1" matches nothing: If-None-Match then sends the file even with a date that alone
  // would give 304, and If-Match fails with 412. If-Range needs the exact date; one second later
  // drops the range and sends the whole file.
  const Case cases[] = {
      {{"-r", "0-99"}, 206, "bytes 0-99/1000", whole.substr(0, 100)},
      {{"-r", "-100"}, 206, "bytes 900-999/1000", whole.substr(900)},
      {{"-r", "900-"}, 206, "bytes 900-999/1000", whole.substr(900)},
      {{"-r", "0-5000"}, 206, "bytes 0-999/1000", whole},
      {{"-r", "1000-"}, 416, "bytes */1000", overlap},
      {header("Range: bytes=-0"), 416, "bytes */1000", overlap},
      {header("Range: bytes=5-1"), 416, std::nullopt, invalid},
      {header("Range: items=0-1"), 416, std::nullopt, invalid},
      {{"-r", "0-999,0-999"}, 200, std::nullopt, whole},
      {header(since), 304, std::nullopt, ""},
      {header("If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT"), 200, std::nullopt, whole},
      {header("If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT"), 304, std::nullopt, ""},
      {header("If-Modified-Since: Tue Nov 14 22:13:20 2023"), 304, std::nullopt, ""},
      {header("If-None-Match: *"), 304, std::nullopt, ""},
      {with(header("If-None-Match: \"v1\""), header(since)), 200, std::nullopt, whole},
      {header("If-Match: *"), 200, std::nullopt, whole},
      {header("If-Match: \"v1\""), 412, std::nullopt, ""},
      {with({"-r", "0-9"}, header("If-Range: \"v1\"")), 200, std::nullopt, whole},
      {with({"-r", "0-9"}, header("If-Range: Tue, 14 Nov 2023 22:13:21 GMT")), 200, std::nullopt,
       whole},
      {with({"-r", "0-9"}, header(std::string("If-Range: ") + kModifiedText)), 206,
       "bytes 0-9/1000", whole.substr(0, 10)},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    CurlResult result = curl("/download/driver/tool.exe", c.arguments);
    // curl runs without -f, so it exits with 0 for 412 and 416 as well; another code means that
    // the transfer itself failed.
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.answer.status, c.status) << result.answer.raw;
    EXPECT_EQ(result.answer.header("Content-Range"), c.contentRange);
    EXPECT_EQ(result.answer.body, c.body);
    // Expected with the error answers and 304 too, not just with content.
    EXPECT_EQ(result.answer.header("Last-Modified"), kModifiedText);
    // A 304 has no body, so the headers that describe one must be gone.
    if (c.status == 304) {
      EXPECT_EQ(result.answer.header("Content-Type"), std::nullopt);
      EXPECT_EQ(result.answer.header("Content-Length"), std::nullopt);
    }
  }
}

TEST_F(DownloadTest, SeveralRangesGiveAMultipartBodyByteForByte) {
  // The gap at offset 1 keeps the ranges apart, and their 3 bytes are far below the file size, so
  // the whole-file answer does not apply.
  Answer answer = fetch("/download/driver/tool.exe", "GET", "Range: bytes=0-0,2-3\r\n");
  EXPECT_EQ(answer.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string contentType = answer.header("Content-Type").value_or("");
  ASSERT_EQ(contentType.substr(0, prefix.size()), prefix) << answer.raw;
  // The boundary is not known beforehand; it is read from the header and then used to build the
  // expected body.
  std::string boundary = contentType.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(boundary, std::regex("[0-9a-f]{60}"))) << boundary;
  std::string partType = "Content-Type: application/x-msdos-program\r\n";
  // The parts hold "M" and "#$". The CR LF in front of a later boundary belongs to the framing,
  // not to the file's bytes, and the closing boundary has two more dashes.
  std::string expected = "--" + boundary + "\r\nContent-Range: bytes 0-0/1000\r\n" + partType +
                         "\r\n" + tool_.substr(0, 1) + "\r\n--" + boundary +
                         "\r\nContent-Range: bytes 2-3/1000\r\n" + partType + "\r\n" +
                         tool_.substr(2, 2) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(expected.size()));

  // The multipart body, framing included, is the file's bulk transfer: size 0.
  ASSERT_TRUE(service_.waitForRequestLogLines(1));
  EXPECT_TRUE(std::regex_search(service_.requestLogLines()[0],
                                std::regex(R"("GET /download/driver/tool\.exe HTTP/1\.1" 206 0$)")))
      << service_.requestLog();
}

TEST_F(DownloadTest, HeadGivesTheHeadersOfGetAndNoBody) {
  Answer get = fetch("/download/driver/tool.exe");
  // fetch would ask the service to close; this connection has to stay open for a second request.
  Connection connection;
  connection.send(requestText("HEAD", "/download/driver/tool.exe"));
  std::optional<Answer> head = connection.readAnswer(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  for (const char* name : {"Content-Length", "Content-Type", "Last-Modified", "Accept-Ranges"}) {
    // Two absent headers would also compare equal, so the length is checked against a fixed value
    // afterwards.
    EXPECT_EQ(head->header(name), get.header(name)) << name;
  }
  EXPECT_EQ(head->header("Content-Length"), "1000");
  // No body byte follows: the next answer on the connection starts right away.
  connection.send(requestText("GET", "/download/driver/tool.exe.sig"));
  std::optional<Answer> next = connection.readAnswer();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200) << next->raw;
  EXPECT_EQ(next->body, "signature of tool.exe\n");
}

// A modification time of 0 counts as unknown. Without that rule the date in the second request,
// far later than 1970, would give 304; here the condition is ignored and the file is sent.
TEST_F(DownloadTest, FileModifiedAtTheEpochHasNoLastModified) {
  Answer plain = fetch("/download/driver/epoch.bin");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Last-Modified"), std::nullopt);
  Answer conditional = fetch("/download/driver/epoch.bin", "GET",
                             "If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n");
  EXPECT_EQ(conditional.status, 200);
  EXPECT_EQ(conditional.body, "modified at the epoch\n");
}

}  // namespace
}  // namespace e2e
