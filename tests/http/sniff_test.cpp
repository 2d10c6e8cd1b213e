#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace naj;

using namespace std::string_literals;

struct SniffCase {
  std::string data;
  std::string_view expected;
};

// Leading bytes and the type they must give, rule by rule, with the
// near misses that must fall through to a later rule.
const SniffCase kCases[] = {
    // HTML: case-insensitive tag, after whitespace, followed by space or ">".
    {"<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
    {"<!doctype html >", "text/html; charset=utf-8"},
    {" \t\r\n\x0C<html>", "text/html; charset=utf-8"},
    {"<HeAd>", "text/html; charset=utf-8"},
    {"<script src=x>", "text/html; charset=utf-8"},
    {"<iframe>", "text/html; charset=utf-8"},
    {"<h1>Title</h1>", "text/html; charset=utf-8"},
    {"<div>", "text/html; charset=utf-8"},
    {"<font>", "text/html; charset=utf-8"},
    {"<table>", "text/html; charset=utf-8"},
    {"<a href=x>", "text/html; charset=utf-8"},
    {"<style>", "text/html; charset=utf-8"},
    {"<title>", "text/html; charset=utf-8"},
    {"<b>bold", "text/html; charset=utf-8"},
    {"<body>", "text/html; charset=utf-8"},
    {"<br>", "text/html; charset=utf-8"},
    {"<p>", "text/html; charset=utf-8"},
    {"<!-- comment -->", "text/html; charset=utf-8"},
    {"<html", "text/plain; charset=utf-8"},    // nothing after the tag
    {"<htmlx>", "text/plain; charset=utf-8"},  // tag name goes on
    {"<abbr>", "text/plain; charset=utf-8"},   // "<A" not followed by space or ">"
    {"\v<html>", "application/octet-stream"},  // vertical tab is not skipped, and binary
    // XML: exact bytes after whitespace.
    {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"\n <?xml", "text/xml; charset=utf-8"},
    {"<?XML", "text/plain; charset=utf-8"},
    // PDF and PostScript look at the very first bytes only.
    {"%PDF-1.7", "application/pdf"},
    {" %PDF-1.7", "text/plain; charset=utf-8"},
    {"%!PS-Adobe-3.0", "application/postscript"},
    // Byte-order marks need at least four bytes.
    {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    {"\xFE\xFF\x00"s, "application/octet-stream"},
    // Images.
    {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"BM\x01\x02"s, "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a\x01", "image/gif"},
    {"GIF88a\x01", "application/octet-stream"},
    {"RIFF\x01\x02\x03\x04WEBPVP8 "s, "image/webp"},
    {"\x89PNG\r\n\x1A\n\x00"s, "image/png"},
    {"\xFF\xD8\xFF\xE0", "image/jpeg"},
    // Audio and video.
    {".snd\x00"s, "audio/basic"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"s,
     "audio/aiff"},
    {"ID3\x04", "audio/mpeg"},
    {"OggS\x00\x02"s, "application/ogg"},
    {"OggS\x01", "application/octet-stream"},
    {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI \x01"s,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00"
     "WAVEfmt"s,
     "audio/wave"},
    {"\x1A\x45\xDF\xA3\x01", "video/webm"},
    // Fonts.
    {std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
    {std::string(33, 'x') + "LP", "text/plain; charset=utf-8"},
    {"\x00\x01\x00\x00\x00"s, "font/ttf"},
    {"OTTO\x00"s, "font/otf"},
    {"ttcf\x00"s, "font/collection"},
    {"wOFF\x00"s, "font/woff"},
    {"wOF2\x00"s, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"PK\x03\x04\x14\x00"s, "application/zip"},
    {"Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"\x00"
     "asm\x01\x00"s,
     "application/wasm"},
    // Text versus binary.
    {"", "text/plain; charset=utf-8"},
    {"plain words\r\n\tand \x1B[0m escapes \x0C", "text/plain; charset=utf-8"},
    {"caf\xC3\xA9 \xFF\x80", "text/plain; charset=utf-8"},
    {"MZ\x90\x00\x03"s, "application/octet-stream"},
    {"text then \x01", "application/octet-stream"},
    {"\x0B", "application/octet-stream"},
    {"\x1C", "application/octet-stream"},
    {"\x0E", "application/octet-stream"},
};

TEST(DetectContentType, ClassifiesByTheFirstMatchingRule) {
  for (const SniffCase& c : kCases) {
    EXPECT_EQ(detectContentType(c.data), c.expected) << "data: \"" << c.data << "\"";
  }
}

// An ftyp box: size, "ftyp", major brand, minor version, compatible brands.
std::string ftypBox(std::uint32_t size, std::string brands) {
  std::string box;
  box += static_cast<char>(size >> 24);
  box += static_cast<char>(size >> 16);
  box += static_cast<char>(size >> 8);
  box += static_cast<char>(size);
  return box + "ftyp" + brands;
}

TEST(DetectContentType, RecognisesMp4ByItsFirstBox) {
  // Major brand.
  EXPECT_EQ(detectContentType(ftypBox(16, "mp42\x00\x00\x00\x00"s)), "video/mp4");
  // A compatible brand after the minor version.
  EXPECT_EQ(detectContentType(ftypBox(24,
                                      "isom\x00\x00\x02\x00"
                                      "avc1mp41"s)),
            "video/mp4");
  // "mp4" in the minor version slot is not a brand.
  EXPECT_EQ(detectContentType(ftypBox(16, "isommp41"s)), "application/octet-stream");
  // Box size not a multiple of 4, and box larger than the data.
  EXPECT_EQ(detectContentType(ftypBox(18, "mp42\x00\x00\x00\x00\x00\x00"s)),
            "application/octet-stream");
  EXPECT_EQ(detectContentType(ftypBox(64, "mp42\x00\x00\x00\x00"s)), "application/octet-stream");
  // Brands past the box size do not count.
  EXPECT_EQ(detectContentType(ftypBox(12, "isom\x00\x00\x00\x00mp42"s)),
            "application/octet-stream");
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string data(512, 'a');
  data += '\x00';
  EXPECT_EQ(detectContentType(data), "text/plain; charset=utf-8");
  data[511] = '\x00';
  EXPECT_EQ(detectContentType(data), "application/octet-stream");
  // Whitespace past 512 bytes does not reach a tag.
  EXPECT_EQ(detectContentType(std::string(512, ' ') + "<html>"), "text/plain; charset=utf-8");
}

}  // namespace
