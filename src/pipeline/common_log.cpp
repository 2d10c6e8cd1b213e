#include "pipeline/common_log.h"

#include "base/decimal.h"
#include "base/log_escape.h"

namespace naj {

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void appendTwoDigits(std::string* out, long value) {
  *out += static_cast<char>('0' + value / 10 % 10);
  *out += static_cast<char>('0' + value % 10);
}

// "[05/Mar/2024:14:07:09 +0100]"
void appendLogTime(std::string* out, std::time_t time) {
  std::tm local{};
  localtime_r(&time, &local);
  *out += '[';
  appendTwoDigits(out, local.tm_mday);
  *out += '/';
  *out += kMonths[local.tm_mon];
  *out += '/';
  appendDecimal(out, local.tm_year + 1900);
  *out += ':';
  appendTwoDigits(out, local.tm_hour);
  *out += ':';
  appendTwoDigits(out, local.tm_min);
  *out += ':';
  appendTwoDigits(out, local.tm_sec);
  long offsetMinutes = local.tm_gmtoff / 60;
  *out += offsetMinutes < 0 ? " -" : " +";
  if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
  appendTwoDigits(out, offsetMinutes / 60);
  appendTwoDigits(out, offsetMinutes % 60);
  *out += ']';
}

}  // namespace

// The result is a view into `remoteAddr` and is valid only as long as that text is.
std::string_view clientAddress(std::string_view remoteAddr) {
  std::string_view host;
  std::string_view port;
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    size_t close = remoteAddr.find(']');
    if (close == std::string_view::npos || close + 1 >= remoteAddr.size() ||
        remoteAddr[close + 1] != ':') {
      return remoteAddr;
    }
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    host = remoteAddr.substr(1, close - 1);
    port = remoteAddr.substr(close + 2);
  } else {
    size_t colon = remoteAddr.rfind(':');
    if (colon == std::string_view::npos) return remoteAddr;
    host = remoteAddr.substr(0, colon);
    port = remoteAddr.substr(colon + 1);
    // An unbracketed IPv6 address cannot be told apart from its port.
    if (host.find_first_of(":[]") != std::string_view::npos) return remoteAddr;
  }
  if (port.find_first_of(":[]") != std::string_view::npos) return remoteAddr;
  return host;
}

std::string formatCommonLogLine(const RequestLogRecord& record) {
  const Request& request = *record.request;
  std::string line;
  line.reserve(96 + request.target.size() + request.method.size() + record.user.size());
  line += clientAddress(request.remoteAddr);
  line += " - ";
  if (record.user.empty()) {
    line += '-';
  } else {
    // The user name arrives percent-decoded: escaped like the target, so
    // that a line feed in it cannot start a forged line.
    appendEscapedTarget(&line, record.user);
  }
  line += ' ';
  appendLogTime(&line, record.startTime);
  line += " \"";
  line += request.method;
  line += ' ';
  appendEscapedTarget(&line, request.target);
  line += ' ';
  line += request.protocol;
  line += "\" ";
  appendDecimal(&line, record.status);
  line += ' ';
  appendDecimal(&line, record.size);
  line += '\n';
  return line;
}

}  // namespace naj
