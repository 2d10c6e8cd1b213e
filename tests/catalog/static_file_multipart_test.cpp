/*
 * Checks answers to requests for several byte ranges, first through serveFile as a client would
 * see them, then on MultipartRanges alone. The serveFile tests compare framing, announced length
 * and number of writes with values worked out by hand. The direct test uses a writer that stops
 * accepting bytes at a chosen point, to show how small parts are gathered into writes, how a large
 * one goes by file transfer, and that sending stops at the first shortfall.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/multipart_ranges.h"
#include "catalog/static_file.h"
#include "static_file_fixture.h"
#include "support/run_task.h"

namespace {

using namespace naj;

// Offsets 0 to 9 hold their own digit and 10 to 19 the letters a to j, so an expected slice can be
// read off: 18-19 is "ij".
constexpr char kContent[] = "0123456789abcdefghij";  // 20 bytes of text

bool isLowerHex(const std::string& text) {
  return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

RecordingWriter serveRanges(const std::string& path, const std::string& range,
                            const std::string& method = "GET") {
  Request request = makeRequest(method, "/download/driver/parts");
  request.headers.add("Range", range);
  // The recorder is told about HEAD so that it can treat the body accordingly; the request's
  // method must agree with it.
  RecordingWriter writer(method == "HEAD");
  finished(serveFile(writer, request, path));
  return writer;
}

TEST(StaticFileMultipart, BodyIsFramedByteForByte) {
  const TempDir dir;
  const std::string path = dir.write("parts", kContent);
  // Four ranges, one of them repeated. They are answered in the order asked, without merging or
  // dropping duplicates. Together they cover 1+2+2+2 = 7 bytes, less than the file's 20; ranges
  // that add up to more than the file get the whole file with 200 instead.
  const RecordingWriter writer = serveRanges(path, "bytes=0-0,2-3,18-,2-3");

  ASSERT_EQ(writer.status, 206);
  const std::string contentType(writer.sentHeaders.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(contentType.substr(0, prefix.size()), prefix);
  const std::string boundary = contentType.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_TRUE(isLowerHex(boundary)) << boundary;

  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  // Each delimiter but the first begins with CR LF, which belongs to the framing and not to the
  // part before it. The closing one ends in "--" and CR LF.
  const std::string expected =
      "--" + boundary + "\r\n" + "Content-Range: bytes 0-0/20\r\n" + part + "0" + "\r\n--" +
      boundary + "\r\n" + "Content-Range: bytes 2-3/20\r\n" + part + "23" + "\r\n--" + boundary +
      "\r\n" + "Content-Range: bytes 18-19/20\r\n" + part + "ij" + "\r\n--" + boundary + "\r\n" +
      "Content-Range: bytes 2-3/20\r\n" + part + "23" + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(writer.body, expected);
  EXPECT_EQ(writer.sentHeaders.get("Content-Length"), std::to_string(expected.size()));
  // With several parts the range of each stands in its own part headers, so the answer itself must
  // not have one.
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
  EXPECT_EQ(head.bodyCalls(), 0);
  // Delimiter line "--" + 60 + CR LF = 64; part headers with CR LF:
  // "Content-Range: bytes 0-4/20" 29, "Content-Range: bytes 10-14/20" 31,
  // "Content-Type: text/plain; charset=utf-8" 41; empty line 2; 5 bytes.
  // The second part begins with CR LF; the closing delimiter is 68 bytes.
  const std::uint64_t length = (64 + 29 + 41 + 2 + 5) + (2 + 64 + 31 + 41 + 2 + 5) + 68;
  // The first part takes 141 bytes, the second 145 and the closing delimiter 68, 354 in all.
  EXPECT_EQ(head.sentHeaders.get("Content-Length"), std::to_string(length));
}

// Hundreds of thousands of one-byte parts cost writes in proportion to the
// bytes sent, not one or two system calls per part.
TEST(StaticFileMultipart, TinyPartsGoOutInBatches) {
  const TempDir dir;
  constexpr int kParts = 200000;
  // Large enough that the parts do not add up to more than the file.
  const std::string path = dir.write("parts", kContent + std::string(kParts, '.'));
  std::string range = "bytes=0-0";
  // Odd parts ask for byte 1 and even ones for byte 0. The last index, 199999, is odd, so the body
  // must end with a 0-0 part followed by a 1-1 part.
  for (int part = 1; part < kParts; ++part) range += part % 2 ? ",1-1" : ",0-0";
  const RecordingWriter writer = serveRanges(path, range);

  ASSERT_EQ(writer.status, 206);
  EXPECT_EQ(writer.sentHeaders.get("Content-Length"), std::to_string(writer.body.size()));
  EXPECT_EQ(writer.fileTransfers.size(), 0u);
  // A part is 143 bytes with its framing, so the body is about 28.6 million bytes and the limit
  // comes to 436 + 2 = 438 calls.
  EXPECT_LE(writer.bodyCalls(), static_cast<int>(writer.body.size() / (64 * 1024)) + 2);
  // 31 is the length of "multipart/byteranges; boundary=".
  const std::string boundary(writer.sentHeaders.get("Content-Type").substr(31));
  const std::string part = "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string lastTwo = "\r\n--" + boundary + "\r\nContent-Range: bytes 0-0/200020\r\n" +
                              part + "0" + "\r\n--" + boundary +
                              "\r\nContent-Range: bytes 1-1/200020\r\n" + part + "1" + "\r\n--" +
                              boundary + "--\r\n";
  ASSERT_GE(writer.body.size(), lastTwo.size());
  EXPECT_EQ(writer.body.substr(writer.body.size() - lastTwo.size()), lastTwo);
}

// A writer whose client goes away after `acceptBytes` body bytes.
class GoneAfter : public RecordingWriter {
 public:
  explicit GoneAfter(std::uint64_t acceptBytes) : left_(acceptBytes) {}
  // Logs the size offered, not the size taken. A return value below bytes.size() is how the sender
  // learns that the client has gone.
  size_t write(std::string_view bytes) override {
    calls.push_back("write " + std::to_string(bytes.size()));
    const size_t taken = bytes.size() < left_ ? bytes.size() : left_;
    left_ -= taken;
    return taken;
  }
  // Reads nothing from the descriptor; it only counts, so a test sees that a transfer was asked
  // for and how long it was.
  naj::Task<std::uint64_t> sendFile(int, std::uint64_t, std::uint64_t length) override {
    calls.push_back("file " + std::to_string(length));
    const std::uint64_t taken = length < left_ ? length : left_;
    left_ -= taken;
    co_return taken;
  }
  std::vector<std::string> calls;

 private:
  std::uint64_t left_;
};

TEST(MultipartRanges, LargePartsGoByFileTransferAndShortTransfersStop) {
  const TempDir dir;
  const std::string path = dir.write("parts", std::string(40000, 'z'));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string boundary(60, 'b');
  // Each pair is a start and a length. The 20000-byte part is large enough for a file transfer,
  // and the 5- and 2-byte parts are copied into the writes around it.
  const MultipartRanges body({{0, 5}, {10, 5}, {20000, 20000}, {3, 2}}, 40000, "text/plain",
                             boundary);
  // The framing and the small parts around the large one go in one bulk
  // write each.
  GoneAfter complete(body.length());
  EXPECT_TRUE(finished(body.send(complete, fd)));
  ASSERT_EQ(complete.calls.size(), 3u);
  const std::string before = complete.calls[0];
  const std::string after = complete.calls[2];
  ASSERT_EQ(before.substr(0, 6), "write ");
  EXPECT_EQ(complete.calls[1], "file 20000");
  ASSERT_EQ(after.substr(0, 6), "write ");
  // Leading write, transfer and trailing write must add up to the length announced before anything
  // is sent.
  EXPECT_EQ(std::stoul(before.substr(6)) + 20000 + std::stoul(after.substr(6)), body.length());

  GoneAfter cutInFraming(10);
  EXPECT_FALSE(finished(body.send(cutInFraming, fd)));
  EXPECT_EQ(cutInFraming.calls, std::vector<std::string>{before});

  // Accepts the first write and 100 of the 20000 file bytes. The short transfer has to end the
  // sending, so the trailing write is not even tried.
  GoneAfter cutInFile(std::stoul(before.substr(6)) + 100);
  EXPECT_FALSE(finished(body.send(cutInFile, fd)));
  EXPECT_EQ(cutInFile.calls, (std::vector<std::string>{before, "file 20000"}));

  // A file that has shrunk below a copied part cannot complete the body.
  ASSERT_EQ(::truncate(path.c_str(), 12), 0);
  // Of the part at 10 to 14 only bytes 10 and 11 are left. Small parts are read before the write
  // that carries them, so the failure shows before anything has gone out.
  GoneAfter shrunk(body.length());
  EXPECT_FALSE(finished(body.send(shrunk, fd)));
  EXPECT_TRUE(shrunk.calls.empty());
  ::close(fd);
}

}  // namespace
