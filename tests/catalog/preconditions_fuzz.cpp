// libFuzzer entry for the conditional-request headers: the input is the
// header lines of a request (If-Match, If-None-Match, the dates, Range and
// If-Range among them). No entity tag is ever produced, so a list without
// "*" can never match; without any condition the request proceeds; the
// effective range is the Range value or nothing.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/preconditions.h"
#include "http/http_date.h"
#include "http/request_parser.h"
#include "support/fuzz_check.h"

namespace {

using namespace naj;

bool hasStar(std::string_view value) { return value.find('*') != std::string_view::npos; }

void checkOutcome(const Headers& headers, const ModificationTime& modified) {
  const PreconditionOutcome outcome = evaluatePreconditions(headers, modified);
  const std::string_view ifMatch = headers.get("If-Match");
  const std::string_view ifNoneMatch = headers.get("If-None-Match");
  if (!ifMatch.empty() && !hasStar(ifMatch)) {
    check(outcome == PreconditionOutcome::kPreconditionFailed);
  }
  if (!ifNoneMatch.empty() && !hasStar(ifNoneMatch)) {
    check(outcome != PreconditionOutcome::kNotModified);
  }
  if (ifMatch.empty() && ifNoneMatch.empty() &&
      (!modified.usable ||
       (headers.get("If-Unmodified-Since").empty() && headers.get("If-Modified-Since").empty()))) {
    check(outcome == PreconditionOutcome::kProceed);
  }

  const std::string_view range = effectiveRange(headers, modified);
  check(range.empty() || range == headers.get("Range"));
  if (headers.get("If-Range").empty()) check(range == headers.get("Range"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string head = "GET /f HTTP/1.1\r\nHost: h\r\n";
  head.append(reinterpret_cast<const char*>(data), size);
  head.append("\r\n\r\n");
  ParsedHead parsed;
  if (parseRequestHead(head, &parsed).state != ParseOutcome::State::kComplete) return 0;
  const Headers& headers = parsed.request.headers;

  checkOutcome(headers, ModificationTime{0, false});
  checkOutcome(headers, ModificationTime{784111777, true});  // Sun, 06 Nov 1994 08:49:37 GMT
  // The dates the client sent, and the second after each.
  for (std::string_view name : {"If-Modified-Since", "If-Unmodified-Since", "If-Range"}) {
    if (const std::optional<std::time_t> date = parseHttpDate(headers.get(name))) {
      checkOutcome(headers, ModificationTime{*date, true});
      checkOutcome(headers, ModificationTime{*date + 1, true});
    }
  }
  return 0;
}
