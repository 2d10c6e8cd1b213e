/*
 * Classifies a body by comparing its first bytes with fixed signatures; the first rule that
 * matches decides, so the order of the rules is part of the result. HTML and XML are tried after
 * leading white space, the other signatures from the very first byte, and what is left is text or
 * binary. The signature groups answer with an empty view for no match, which sends the caller on
 * to the next group. Returned types are views of string literals, so they outlive the data.
 */
#include "http/sniff.h"

#include <cstdint>

namespace naj {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

// Bytes skipped before the HTML, XML and text rules.
bool isLeadingWhitespace(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Bytes that make data binary for the text rule.
bool isBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, and so is 0x7F and
  // above, so that UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

unsigned char upperAscii(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

bool startsWith(std::string_view data, std::string_view prefix) {
  return data.substr(0, prefix.size()) == prefix;
}

// `prefix` at `offset` of the data, exactly.
bool hasAt(std::string_view data, size_t offset, std::string_view prefix) {
  // The size test comes first because compare throws when the offset lies beyond the end.
  return data.size() >= offset + prefix.size() && data.compare(offset, prefix.size(), prefix) == 0;
}

// An HTML tag opener (given in capitals), compared without regard to case and
// followed by a space or ">".
bool matchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (upperAscii(static_cast<unsigned char>(data[i])) != static_cast<unsigned char>(tag[i])) {
      return false;
    }
  }
  // The byte after the tag keeps "<B" from matching "<BODY>", which has its own entry; "<br/>"
  // matches nothing, as "/" is not accepted.
  const char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool isHtml(std::string_view text) {
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kTags) {
    if (matchesHtmlTag(text, tag)) return true;
  }
  return false;
}

// A first box of type "ftyp" whose major or compatible brands include one
// beginning "mp4"; the box must fit in the data and have a size that is a
// multiple of 4.
bool isMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](size_t i) {
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the
    // higher bits of the size.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]));
  };
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The bound keeps the brand loop inside the data, which the caller has cut to kSniffLength: a
  // longer first box is not recognised. The bytes 00 00 00 18 give 24, so the brands at 8, 16 and
  // 20 are compared.
  if (boxSize % 4 != 0 || boxSize > data.size()) return false;
  if (!hasAt(data, 4, "ftyp")) return false;
  for (size_t offset = 8; offset < boxSize; offset += 4) {
    if (offset == 12) continue;  // the minor version, not a brand
    if (hasAt(data, offset, "mp4")) return true;
  }
  return false;
}

std::string_view byteOrderMark(std::string_view data) {
  // FF FE 41 is too short for a mark here and ends up as plain UTF-8 text through the text rule.
  if (data.size() < 4) return {};
  if (startsWith(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (startsWith(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (startsWith(data, "\xEF\xBB\xBF")) return kText;
  return {};
}

std::string_view image(std::string_view data) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes: a plain literal would end at the first one and give an
  // empty prefix, which matches everything.
  if (startsWith(data, "\x00\x00\x01\x00"sv) || startsWith(data, "\x00\x00\x02\x00"sv)) {
    return "image/x-icon";
  }
  if (startsWith(data, "BM")) return "image/bmp";
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) return "image/gif";
  if (startsWith(data, "RIFF") && hasAt(data, 8, "WEBPVP")) return "image/webp";
  if (startsWith(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (startsWith(data, "\xFF\xD8\xFF")) return "image/jpeg";
  return {};
}

std::string_view audioOrVideo(std::string_view data) {
  using namespace std::string_view_literals;
  if (startsWith(data, ".snd")) return "audio/basic";
  if (startsWith(data, "FORM") && hasAt(data, 8, "AIFF")) return "audio/aiff";
  if (startsWith(data, "ID3")) return "audio/mpeg";
  if (startsWith(data, "OggS\x00"sv)) return "application/ogg";
  if (startsWith(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (startsWith(data, "RIFF") && hasAt(data, 8, "AVI ")) return "video/avi";
  if (startsWith(data, "RIFF") && hasAt(data, 8, "WAVE")) return "audio/wave";
  if (isMp4(data)) return "video/mp4";
  if (startsWith(data, "\x1A\x45\xDF\xA3")) return "video/webm";
  return {};
}

std::string_view font(std::string_view data) {
  using namespace std::string_view_literals;
  // Tested before the rest of this group, so these two bytes at offset 34 decide whatever the data
  // starts with; under 36 bytes it cannot match.
  if (hasAt(data, 34, "LP")) return "application/vnd.ms-fontobject";
  if (startsWith(data, "\x00\x01\x00\x00"sv)) return "font/ttf";
  if (startsWith(data, "OTTO")) return "font/otf";
  if (startsWith(data, "ttcf")) return "font/collection";
  if (startsWith(data, "wOFF")) return "font/woff";
  if (startsWith(data, "wOF2")) return "font/woff2";
  return {};
}

std::string_view archive(std::string_view data) {
  using namespace std::string_view_literals;
  if (startsWith(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith(data, "PK\x03\x04")) return "application/zip";
  if (startsWith(data, "Rar!\x1A\x07\x00"sv) || startsWith(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  // The literal is in two parts because a hexadecimal escape takes every hex digit that follows:
  // in one piece, the "a" of "asm" would join it.
  if (startsWith(data,
                 "\x00"
                 "asm"sv))
    return "application/wasm";
  return {};
}

bool isText(std::string_view text) {
  for (char c : text) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);

  size_t skipped = 0;
  while (skipped < data.size() && isLeadingWhitespace(static_cast<unsigned char>(data[skipped]))) {
    ++skipped;
  }
  const std::string_view text = data.substr(skipped);

  if (isHtml(text)) return kHtml;
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
  // From here on the data counts from byte 0: "\n%PDF-" is not a PDF and goes on to the later
  // rules.
  if (startsWith(data, "%PDF-")) return "application/pdf";
  if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
  // These must run before the text rule, which would accept a body such as "GIF89a" as plain text.
  for (auto rule : {byteOrderMark, image, audioOrVideo, font, archive}) {
    if (std::string_view type = rule(data); !type.empty()) return type;
  }
  if (isText(text)) return kText;
  return kOctetStream;
}

}  // namespace naj
