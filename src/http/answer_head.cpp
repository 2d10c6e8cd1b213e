/*
 * Writes an answer's status line and header fields as text, carrying out the framing that was
 * decided beforehand. The handler's fields go first and the server's additions follow, so a field
 * present in both would appear twice unless the caller has removed it.
 */
#include "http/answer_head.h"

#include "base/decimal.h"
#include "base/trim.h"
#include "http/status_text.h"
#include "http/tokens.h"

namespace naj {

namespace {

// A header value as it may go on the wire: line breaks become spaces.
void appendFieldValue(std::string_view value, std::string* out) {
  value = trim(value);
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r' && value[i] != '\n') continue;
    // Each break character is replaced on its own: "a\r\nb" becomes "a", two spaces, "b".
    out->append(value.substr(start, i - start)).append(1, ' ');
    start = i + 1;
  }
  out->append(value.substr(start));
}

void appendField(std::string_view name, std::string_view value, std::string* out) {
  out->append(name).append(": ");
  appendFieldValue(value, out);
  out->append("\r\n");
}

}  // namespace

void writeAnswerHead(int status, const Headers& fields, const AnswerFraming& framing,
                     std::string_view sniffedType, std::string_view date, std::string* out) {
  out->append("HTTP/1.1 ");
  appendDecimal(out, status);
  out->append(" ");
  std::string_view text = statusText(status);
  // A status without a known phrase, say 799, gives "HTTP/1.1 799 status code 799".
  if (text.empty()) {
    out->append("status code ");
    appendDecimal(out, status);
  } else {
    out->append(text);
  }
  out->append("\r\n");
  for (const auto& [name, value] : fields.fields()) {
    if (isToken(name)) appendField(name, value, out);
  }
  if (!sniffedType.empty()) appendField("Content-Type", sniffedType, out);
  if (framing.connection == AnswerFraming::Connection::kClose) {
    appendField("Connection", "close", out);
  }
  if (framing.connection == AnswerFraming::Connection::kKeepAlive) {
    appendField("Connection", "keep-alive", out);
  }
  if (framing.body == AnswerFraming::Body::kChunked) {
    appendField("Transfer-Encoding", "chunked", out);
  }
  if (!fields.has("Date")) appendField("Date", date, out);
  // A length the handler declared was already written among `fields`; adding it here would send it
  // twice.
  if (framing.lengthAdded && framing.length) {
    out->append("Content-Length: ");
    appendDecimal(out, *framing.length);
    out->append("\r\n");
  }
  // This empty line ends the head, so whatever is appended to `out` next is read as body.
  out->append("\r\n");
}

}  // namespace naj
