#include "catalog/branded_driver.h"

#include <optional>
#include <vector>

#include "base/decimal.h"
#include "base/log_escape.h"
#include "catalog/expat_support.h"
#include "catalog/xml_prolog.h"

namespace naj {

namespace {

constexpr std::string_view kRootName = "brandedDriver";

// expat reads its input as UTF-8 only when the first bytes do not look like
// UTF-16 (see createUtf8Parser); every document is fed after this one space.
constexpr std::string_view kLeadingSpace = " ";

enum class Field { kNone, kPackageName, kDisplayName, kVersion, kFilename, kOrder };

Field fieldNamed(std::string_view localName) {
  if (localName == "packageName") return Field::kPackageName;
  if (localName == "displayName") return Field::kDisplayName;
  if (localName == "version") return Field::kVersion;
  if (localName == "filename") return Field::kFilename;
  if (localName == "order") return Field::kOrder;
  return Field::kNone;
}

// Namespace processing stays off (it would refuse undeclared prefixes), so
// names arrive as written: the local name is what follows the last ":".
std::string_view localPart(std::string_view name) {
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view prefixPart(std::string_view name) {
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The state of one decode, shared with expat's callbacks.
struct Decoder {
  XML_Parser parser = nullptr;
  BrandedDriver* out = nullptr;
  std::vector<std::string> openElements;  // names as written, root first
  bool rootClosed = false;
  Field field = Field::kNone;  // the direct child being read
  std::string text;            // its character data so far
  Error error;

  void fail(Error failure) {
    error = std::move(failure);
    XML_StopParser(parser, XML_FALSE);
  }

  void startRoot(std::string_view name, const XML_Char** attributes) {
    std::string_view local = localPart(name);
    if (local != kRootName) {
      fail(Error("expected element type <" + std::string(kRootName) + "> but have <" +
                 escapedForLog(local) + ">"));
      return;
    }
    std::string_view prefix = prefixPart(name);
    std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    out->XMLName.Space = prefix;
    for (const XML_Char** attribute = attributes; *attribute != nullptr; attribute += 2) {
      if (declaration == attribute[0]) out->XMLName.Space = attribute[1];
    }
    out->XMLName.Local = local;
  }

  void endField() {
    switch (field) {
      case Field::kPackageName:
        out->PackageName = std::move(text);
        break;
      case Field::kDisplayName:
        out->DisplayName = std::move(text);
        break;
      case Field::kVersion:
        out->Version = std::move(text);
        break;
      case Field::kFilename:
        out->Filename = std::move(text);
        break;
      case Field::kOrder:
        if (Error orderError = parseOrder(text, &out->Order)) fail(std::move(orderError));
        break;
      case Field::kNone:
        break;
    }
    field = Field::kNone;
    text.clear();
  }
};

void onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto* decoder = static_cast<Decoder*>(data);
  if (decoder->error) return;
  if (decoder->openElements.empty()) {
    decoder->startRoot(name, attributes);
    if (decoder->error) return;
  } else if (decoder->openElements.size() == 1) {
    decoder->field = fieldNamed(localPart(name));
    decoder->text.clear();
  }
  decoder->openElements.emplace_back(name);
}

void onEnd(void* data, const XML_Char* /*name*/) {
  auto* decoder = static_cast<Decoder*>(data);
  if (decoder->error) return;
  if (decoder->openElements.size() == 2) decoder->endField();
  if (decoder->error) return;
  decoder->openElements.pop_back();
  if (decoder->openElements.empty()) {
    // Nothing after the root's end tag is read, so nothing there can fail.
    decoder->rootClosed = true;
    XML_StopParser(decoder->parser, XML_FALSE);
  }
}

// Character data and CDATA content, references resolved, line ends made LF.
void onText(void* data, const XML_Char* text, int length) {
  auto* decoder = static_cast<Decoder*>(data);
  if (decoder->error || decoder->openElements.size() != 2 || decoder->field == Field::kNone) return;
  decoder->text.append(text, static_cast<std::size_t>(length));
}

// Feeds the document after kLeadingSpace, with the ranges the prolog scan
// found replaced by blanks of the same shape.
bool feedDocument(XML_Parser parser, std::string_view document,
                  const std::vector<ByteSpan>& blanks) {
  if (!feedParser(parser, kLeadingSpace, false)) return false;
  if (blanks.empty()) return feedParser(parser, document, true);
  std::string blanked(document);
  for (const ByteSpan& span : blanks) blankSpan(blanked, span);
  return feedParser(parser, blanked, true);
}

}  // namespace

Error parseOrder(std::string_view text, std::uint8_t* out) {
  if (text.empty()) {
    *out = 0;
    return Error();
  }
  while (!text.empty() && isXmlSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back())) text.remove_suffix(1);
  auto failure = [&](std::string_view reason) {
    return Error("parsing " + quotedForLog(text) + ": " + std::string(reason));
  };
  if (text.empty()) return failure("invalid syntax");
  if (std::optional<std::uint8_t> value = parseDecimal<std::uint8_t>(text)) {
    *out = *value;
    return Error();
  }
  // Judged from the left: digits that already exceed 255 make the text out
  // of range, whatever follows them.
  const std::string_view leadingDigits = text.substr(0, text.find_first_not_of("0123456789"));
  if (!leadingDigits.empty() && !parseDecimal<std::uint8_t>(leadingDigits)) {
    return failure("value out of range");
  }
  return failure("invalid syntax");
}

Error decodeBrandedDriver(std::string_view document, BrandedDriver* out) {
  *out = BrandedDriver{};
  std::vector<ByteSpan> blanks;
  if (Error error = scanProlog(document, &blanks)) return error;

  ParserHandle parser = createUtf8Parser();
  Decoder decoder;
  decoder.parser = parser.get();
  decoder.out = out;
  XML_SetUserData(parser.get(), &decoder);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);

  // The outcome is the decoder's state and, failing that, expat's error.
  feedDocument(parser.get(), document, blanks);
  if (decoder.error) return decoder.error;
  if (decoder.rootClosed) return Error();
  if (decoder.openElements.empty() && XML_GetErrorCode(parser.get()) == XML_ERROR_NO_ELEMENTS) {
    return Error("EOF");
  }
  std::string_view openElement =
      decoder.openElements.empty() ? std::string_view() : decoder.openElements.back();
  return expatSyntaxError(parser.get(), document, kLeadingSpace.size(), 0, openElement);
}

}  // namespace naj
