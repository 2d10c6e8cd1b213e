#include <gtest/gtest.h>

#include <string>

#include "catalog/multipart_ranges.h"
#include "catalog/static_file.h"
#include "static_file_fixture.h"

namespace {

constexpr char kContent[] = "0123456789abcdefghij";  // 20 bytes of text

bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

RecordingWriter serveRanges(const std::string& path, const std::string& range,
                            const std::string& method = "GET") {
  Request request = makeRequest(method, "/download/driver/parts");
  request.headers.add("Range", range);
  RecordingWriter writer(method == "HEAD");
  serveFile(writer, request, path);
  return writer;
}

TEST(StaticFileMultipart, BodyIsFramedByteForByte) {
  const TempDir dir;
  const std::string path = dir.write("parts", kContent);
  const RecordingWriter writer = serveRanges(path, "bytes=0-0,2-3,18-,2-3");

  ASSERT_EQ(writer.status, 206);
  const std::string contentType(writer.sentHeaders.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(contentType.substr(0, prefix.size()), prefix);
  const std::string boundary = contentType.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_TRUE(isLowerHex(boundary)) << boundary;

  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string expected =
      "--" + boundary + "\r\n" + "Content-Range: bytes 0-0/20\r\n" + part + "0" + "\r\n--" +
      boundary + "\r\n" + "Content-Range: bytes 2-3/20\r\n" + part + "23" + "\r\n--" + boundary +
      "\r\n" + "Content-Range: bytes 18-19/20\r\n" + part + "ij" + "\r\n--" + boundary + "\r\n" +
      "Content-Range: bytes 2-3/20\r\n" + part + "23" + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(writer.body, expected);
  EXPECT_EQ(writer.sentHeaders.get("Content-Length"), std::to_string(expected.size()));
  EXPECT_FALSE(writer.sentHeaders.has("Content-Range"));
  EXPECT_EQ(writer.sentHeaders.get("Accept-Ranges"), "bytes");

  // Every answer draws a boundary of its own.
  const RecordingWriter again = serveRanges(path, "bytes=0-0,2-3");
  EXPECT_NE(again.sentHeaders.get("Content-Type"), contentType);
}

TEST(StaticFileMultipart, HeadAnnouncesTheLengthOfTheGetBody) {
  const TempDir dir;
  const std::string path = dir.write("parts", kContent);
  const RecordingWriter head = serveRanges(path, "bytes=0-4,10-14", "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.bodyCalls, 0);
  // Delimiter line "--" + 60 + CR LF = 64; part headers with CR LF:
  // "Content-Range: bytes 0-4/20" 29, "Content-Range: bytes 10-14/20" 31,
  // "Content-Type: text/plain; charset=utf-8" 41; empty line 2; 5 bytes.
  // The second part begins with CR LF; the closing delimiter is 68 bytes.
  const std::uint64_t length = (64 + 29 + 41 + 2 + 5) + (2 + 64 + 31 + 41 + 2 + 5) + 68;
  EXPECT_EQ(head.sentHeaders.get("Content-Length"), std::to_string(length));
}

// A writer whose client goes away after `acceptBytes` body bytes.
class GoneAfter : public RecordingWriter {
 public:
  explicit GoneAfter(std::uint64_t acceptBytes) : left_(acceptBytes) {}
  size_t write(std::string_view bytes) override {
    ++writes;
    const size_t taken = bytes.size() < left_ ? bytes.size() : left_;
    left_ -= taken;
    return taken;
  }
  std::uint64_t sendFile(int, std::uint64_t, std::uint64_t length) override {
    ++writes;
    const std::uint64_t taken = length < left_ ? length : left_;
    left_ -= taken;
    return taken;
  }
  int writes = 0;

 private:
  std::uint64_t left_;
};

TEST(MultipartRanges, StopsAtTheFirstShortWrite) {
  const TempDir dir;
  const std::string path = dir.write("parts", kContent);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const MultipartRanges body({{0, 5}, {10, 5}}, 20, "text/plain", std::string(60, 'b'));

  GoneAfter whole(body.length());
  EXPECT_TRUE(body.send(whole, fd));
  EXPECT_EQ(whole.writes, 5);  // two headers, two ranges, the closing delimiter

  GoneAfter cut(10);  // inside the first part header
  EXPECT_FALSE(body.send(cut, fd));
  EXPECT_EQ(cut.writes, 1);
  ::close(fd);
}

}  // namespace
