// libFuzzer entry for HTTP dates: any text parses or not without a crash, and
// a parsed time formats to an IMF-fixdate that parses back to it. The first
// eight bytes, read as a time, must also survive formatting and parsing when
// the time lies in the years 0000 to 9999.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_date.h"
#include "support/fuzz_check.h"

namespace {

using namespace naj;

// 0000-01-01 00:00:00 and 10000-01-01 00:00:00 GMT.
constexpr std::int64_t kFirstFormattable = -62167219200;
constexpr std::int64_t kPastLastFormattable = 253402300800;

void checkRoundTrip(std::time_t time) {
  const std::string text = formatHttpDate(time);
  check(text.size() == 29);
  const std::optional<std::time_t> back = parseHttpDate(text);
  check(back.has_value() && *back == time);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::time_t> parsed = parseHttpDate(text)) {
    // A leap second at the very end of 9999 is the one time past the range.
    check(*parsed >= kFirstFormattable && *parsed <= kPastLastFormattable);
    if (*parsed < kPastLastFormattable) checkRoundTrip(*parsed);
  }

  if (size >= sizeof(std::int64_t)) {
    std::int64_t seconds = 0;
    std::memcpy(&seconds, data, sizeof seconds);
    if (seconds >= kFirstFormattable && seconds < kPastLastFormattable) {
      checkRoundTrip(static_cast<std::time_t>(seconds));
    }
  }
  return 0;
}
