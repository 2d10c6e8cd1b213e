#pragma once

#include <string>
#include <string_view>

#include "base/log_escape.h"

namespace naj {

// `text` in double quotes as error texts and log lines quote names and
// values: quotedForLog, the log's escaping rule (base/log_escape.h). This
// name stays only for the callers in src/http/ that still use it; new code
// calls quotedForLog.
inline std::string quotedText(std::string_view text) { return quotedForLog(text); }

}  // namespace naj
