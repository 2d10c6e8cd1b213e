/*
 * Converts between Unix seconds and the date texts of HTTP, with its own calendar arithmetic.
 * Formatting splits the seconds into a day number and a second of the day, turns the day into a
 * civil date and writes one fixed layout. Parsing tries three layouts in turn, each with a new
 * Scanner from the start of the text; a failed try may leave values in the shared DateParts, which
 * a later successful one overwrites. Only then are the month and day checked, before the parts are
 * turned back into seconds.
 */
#include "http/http_date.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/decimal.h"

namespace naj {

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                        "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12). Own
// arithmetic instead of timegm/gmtime so that neither the time zone nor the
// locale of the process can change a date.
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  // Years are counted from March, so that a leap day falls at the end of its year; January and
  // February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Subtracting 399 makes the division round down for negative years: -1 falls in era -1, as its
  // year 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m, with March as 0: 31 for April, 61 for
  // May.
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 itself the era is 4, the year of the era 369 and the day of the year 306, which
  // gives 584388 + 135080 - 719468 = 0.
  return era * 146097 + dayOfEra - 719468;
}

struct CivilDate {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The inverse of daysFromCivil, with the same eras and March-based years.
CivilDate civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. For day 0 the day of the era is 135080, and
  // (135080 - 92 + 3 - 0) / 365 is 369.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  // January and February were counted in the year that began the March before, so they get one
  // year more: 369 + 1600 + 1 = 1970.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1..12, as it indexes the table; parseHttpDate checks that before it calls.
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// `width` is a minimum and does not count the sign: at width 4, -5 becomes "-0005" and 12345 keeps
// its five digits.
void appendDigits(std::string* out, std::int64_t value, int width) {
  if (value < 0) {
    out->push_back('-');
    value = -value;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) out->push_back('0');
  while (count > 0) out->push_back(digits[--count]);
}

// A cursor over the date text; every step either consumes exactly what it
// expects or fails, so a parse is all or nothing.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool literal(std::string_view expected) {
    // substr stops at the end of a short text, so the comparison then just fails. A failed step
    // consumes nothing, which lets name() try its next entry and parseAsctimeDate test for an
    // optional space.
    if (text_.substr(0, expected.size()) != expected) return false;
    text_.remove_prefix(expected.size());
    return true;
  }

  // Exactly `count` decimal digits.
  bool digits(int count, int* value) {
    // Without this check substr would hand over a shorter text, and fewer digits than asked for
    // could pass.
    if (text_.size() < static_cast<size_t>(count)) return false;
    const std::optional<unsigned> read = parseDecimal<unsigned>(text_.substr(0, count));
    if (!read) return false;
    *value = static_cast<int>(*read);
    text_.remove_prefix(count);
    return true;
  }

  // One of `names`, byte for byte; its index in `*index`.
  template <size_t N>
  bool name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  bool atEnd() const { return text_.empty(); }

 private:
  std::string_view text_;
};

// "HH:MM:SS"; the second may be 60 (a leap second).
bool scanTimeOfDay(Scanner* scanner, int* hour, int* minute, int* second) {
  // The ranges are tested last, after the values are stored, so the outputs may be changed even
  // when this returns false.
  return scanner->digits(2, hour) && scanner->literal(":") && scanner->digits(2, minute) &&
         scanner->literal(":") && scanner->digits(2, second) && *hour <= 23 && *minute <= 59 &&
         *second <= 60;
}

struct DateParts {
  std::int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool parseImfFixdate(std::string_view text, DateParts* parts) {
  Scanner scanner(text);
  int dayName = 0;
  int monthIndex = 0;
  int year = 0;
  // "Sunday, ..." matches "Sun" here and then fails at the comma, which leaves it to
  // parseRfc850Date. The day name must be one of the seven but is not compared with the date.
  const bool ok = scanner.name(kShortDays, &dayName) && scanner.literal(", ") &&
                  scanner.digits(2, &parts->day) && scanner.literal(" ") &&
                  scanner.name(kMonths, &monthIndex) && scanner.literal(" ") &&
                  scanner.digits(4, &year) && scanner.literal(" ") &&
                  scanTimeOfDay(&scanner, &parts->hour, &parts->minute, &parts->second) &&
                  scanner.literal(" GMT") && scanner.atEnd();
  parts->month = monthIndex + 1;
  parts->year = year;
  return ok;
}

// "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year is taken in the current
// century unless that puts it more than 50 years ahead of `now`, in which case
// it is the most recent past year with those digits.
bool parseRfc850Date(std::string_view text, std::time_t now, DateParts* parts) {
  Scanner scanner(text);
  int dayName = 0;
  int monthIndex = 0;
  int shortYear = 0;
  const bool ok = scanner.name(kLongDays, &dayName) && scanner.literal(", ") &&
                  scanner.digits(2, &parts->day) && scanner.literal("-") &&
                  scanner.name(kMonths, &monthIndex) && scanner.literal("-") &&
                  scanner.digits(2, &shortYear) && scanner.literal(" ") &&
                  scanTimeOfDay(&scanner, &parts->hour, &parts->minute, &parts->second) &&
                  scanner.literal(" GMT") && scanner.atEnd();
  if (!ok) return false;
  parts->month = monthIndex + 1;
  const std::int64_t currentYear = civilFromDays(now / kSecondsPerDay).year;
  // If the current year is 2030, "75" gives 2075 and stays, while "94" gives 2094, which is past
  // 2080, and becomes 1994.
  std::int64_t year = currentYear - currentYear % 100 + shortYear;
  if (year > currentYear + 50) year -= 100;
  parts->year = year;
  return true;
}

// "Sun Nov  6 08:49:37 1994" (the day may also be written "06").
bool parseAsctimeDate(std::string_view text, DateParts* parts) {
  Scanner scanner(text);
  int dayName = 0;
  int monthIndex = 0;
  int year = 0;
  bool ok = scanner.name(kShortDays, &dayName) && scanner.literal(" ") &&
            scanner.name(kMonths, &monthIndex) && scanner.literal(" ");
  if (!ok) return false;
  // One space is already consumed; a second one is the padding of a one-digit day, as in "Nov  6".
  // Otherwise two digits must follow.
  if (scanner.literal(" ")) {
    ok = scanner.digits(1, &parts->day);
  } else {
    ok = scanner.digits(2, &parts->day);
  }
  ok = ok && scanner.literal(" ") &&
       scanTimeOfDay(&scanner, &parts->hour, &parts->minute, &parts->second) &&
       scanner.literal(" ") && scanner.digits(4, &year) && scanner.atEnd();
  parts->month = monthIndex + 1;
  parts->year = year;
  return ok;
}

// Needs a month and day already checked. A second of 60 runs into the next minute, so 23:59:60
// equals 00:00:00 of the next day.
std::time_t toUnixSeconds(const DateParts& parts) {
  return static_cast<std::time_t>(daysFromCivil(parts.year, parts.month, parts.day) *
                                      kSecondsPerDay +
                                  parts.hour * 3600 + parts.minute * 60 + parts.second);
}

}  // namespace

std::string formatHttpDate(std::time_t unixSeconds) {
  const std::int64_t seconds = unixSeconds;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t secondOfDay = seconds % kSecondsPerDay;
  // Division rounds towards zero, so times before 1970 need a correction: -1 gives day 0 and
  // second -1, which become day -1 and second 86399, that is Wed, 31 Dec 1969 23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  const CivilDate date = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = ((days % 7) + 7 + 4) % 7;

  std::string out;
  // The length of the text with a four-digit year.
  out.reserve(29);
  out.append(kShortDays[weekday]).append(", ");
  appendDigits(&out, date.day, 2);
  out.append(" ").append(kMonths[date.month - 1]).append(" ");
  appendDigits(&out, date.year, 4);
  out.push_back(' ');
  appendDigits(&out, secondOfDay / 3600, 2);
  out.push_back(':');
  appendDigits(&out, secondOfDay / 60 % 60, 2);
  out.push_back(':');
  appendDigits(&out, secondOfDay % 60, 2);
  out.append(" GMT");
  return out;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  DateParts parts;
  const bool parsed = parseImfFixdate(text, &parts) ||
                      parseRfc850Date(text, std::time(nullptr), &parts) ||
                      parseAsctimeDate(text, &parts);
  // The month is tested before daysInMonth uses it as an index. The day check turns away "00" and
  // dates such as 29 Feb 1900, a year divisible by 100 but not by 400.
  if (!parsed || parts.month < 1 || parts.month > 12 || parts.day < 1 ||
      parts.day > daysInMonth(parts.year, parts.month)) {
    return std::nullopt;
  }
  return toUnixSeconds(parts);
}

}  // namespace naj
