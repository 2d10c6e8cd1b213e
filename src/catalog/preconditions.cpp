#include "catalog/preconditions.h"

#include <optional>

#include "base/trim.h"
#include "http/http_date.h"

namespace naj {

namespace {

// Reads one entity tag (W/"..." or "...") from the start of `text`; on
// success returns true and leaves in `*rest` what follows it.
bool scanEntityTag(std::string_view text, std::string_view* rest) {
  text = trim(text);
  size_t start = text.substr(0, 2) == "W/" ? 2 : 0;
  if (text.size() < start + 2 || text[start] != '"') return false;
  for (size_t i = start + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      *rest = text.substr(i + 1);
      return true;
    }
    // etagc: "!", "#" to "~", and obs-text.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return false;
}

// Scans an If-Match / If-None-Match list for "*". Well-formed tags are passed
// over (none can match, the answer has no tag); a malformed member ends the
// scan.
bool listReachesStar(std::string_view list) {
  while (true) {
    list = trim(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    if (!scanEntityTag(list, &list)) return false;
  }
}

// The header's date, when it is present, parses and the file's time is usable.
std::optional<std::time_t> conditionDate(const Headers& headers, std::string_view name,
                                         const ModificationTime& modified) {
  const std::string_view value = headers.get(name);
  if (value.empty() || !modified.usable) return std::nullopt;
  return parseHttpDate(value);
}

}  // namespace

PreconditionOutcome evaluatePreconditions(const Headers& requestHeaders,
                                          const ModificationTime& modified) {
  const std::string_view ifMatch = requestHeaders.get("If-Match");
  if (!ifMatch.empty()) {
    if (!listReachesStar(ifMatch)) return PreconditionOutcome::kPreconditionFailed;
  } else if (auto date = conditionDate(requestHeaders, "If-Unmodified-Since", modified)) {
    if (modified.seconds > *date) return PreconditionOutcome::kPreconditionFailed;
  }

  const std::string_view ifNoneMatch = requestHeaders.get("If-None-Match");
  if (!ifNoneMatch.empty()) {
    if (listReachesStar(ifNoneMatch)) return PreconditionOutcome::kNotModified;
  } else if (auto date = conditionDate(requestHeaders, "If-Modified-Since", modified)) {
    if (modified.seconds <= *date) return PreconditionOutcome::kNotModified;
  }
  return PreconditionOutcome::kProceed;
}

std::string_view effectiveRange(const Headers& requestHeaders, const ModificationTime& modified) {
  const std::string_view range = requestHeaders.get("Range");
  if (range.empty()) return range;
  const std::string_view ifRange = requestHeaders.get("If-Range");
  if (ifRange.empty()) return range;

  std::string_view unusedRest;
  if (scanEntityTag(ifRange, &unusedRest)) return {};
  // Only a date equal to the modification time keeps the range; the epoch
  // counts as a time here, since the file's time is always known.
  const std::optional<std::time_t> date = parseHttpDate(ifRange);
  if (date && *date == modified.seconds) return range;
  return {};
}

}  // namespace naj
