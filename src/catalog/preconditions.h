#pragma once

#include <ctime>
#include <string_view>

#include "http/headers.h"

namespace naj {

// A file's modification time as the conditional-request rules see it.
struct ModificationTime {
  std::time_t seconds = 0;  // truncated to whole seconds (rounded down)
  // False when the time is exactly the Unix epoch: such a file gets no
  // Last-Modified and the date conditions skip it.
  bool usable = false;
};

enum class PreconditionOutcome {
  kProceed,             // answer normally
  kNotModified,         // answer 304
  kPreconditionFailed,  // answer 412
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and
// If-Modified-Since in that order. No entity tag is ever produced, so a tag
// never matches; only "*" does. A date that does not parse counts as an
// absent header. Pure function.
PreconditionOutcome evaluatePreconditions(const Headers& requestHeaders,
                                          const ModificationTime& modified);

// The range request that applies: the Range value, or nothing when an
// If-Range header (a non-matching entity tag, or a date other than the
// modification time to the second) drops it. The view points into
// `requestHeaders`. Pure function.
std::string_view effectiveRange(const Headers& requestHeaders, const ModificationTime& modified);

}  // namespace naj
