/*
 * Turns a "bytes=" list and a file size into the parts of the file to send. parseByteRanges splits
 * the list at commas and parseMember resolves each piece into a start and a length inside the
 * file. One invalid member rejects the whole list, while members outside the file are dropped and
 * matter only if no range remains.
 */
#include "catalog/byte_ranges.h"

#include <limits>

#include "base/trim.h"

namespace naj {

namespace {

// A non-empty run of decimal digits. Values beyond what 64 bits hold saturate:
// every comparison with a file size then comes out as for any larger number.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The test runs before multiplying, so nothing wraps. Once at kMax the value stays there,
    // whatever digits follow.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return true;
}

enum class MemberKind { kRange, kNoOverlap, kInvalid };

// Accepts three forms, shown here for a size of 1000: "0-99" gives {0, 100}, "900-" gives {900,
// 100} and "-200", the last 200 bytes, gives {800, 200}. `range` is set only when kRange is
// returned.
MemberKind parseMember(std::string_view member, std::uint64_t size, ByteRange& range) {
  const size_t dash = member.find('-');
  if (dash == std::string_view::npos) return MemberKind::kInvalid;
  const std::string_view firstText = trim(member.substr(0, dash));
  const std::string_view lastText = trim(member.substr(dash + 1));

  if (firstText.empty()) {
    std::uint64_t suffix = 0;
    if (!parseDecimal(lastText, suffix)) return MemberKind::kInvalid;
    if (suffix > size) suffix = size;
    // Reached by "-0" and by any suffix of an empty file.
    if (suffix == 0) return MemberKind::kNoOverlap;
    range = {size - suffix, suffix};
    return MemberKind::kRange;
  }

  std::uint64_t first = 0;
  if (!parseDecimal(firstText, first)) return MemberKind::kInvalid;
  // Decided before the last position is looked at. Past this point `size` is at least 1, so `size
  // - 1` below cannot wrap.
  if (first >= size) return MemberKind::kNoOverlap;
  if (lastText.empty()) {
    range = {first, size - first};
    return MemberKind::kRange;
  }
  std::uint64_t last = 0;
  if (!parseDecimal(lastText, last) || last < first) return MemberKind::kInvalid;
  if (last >= size) last = size - 1;
  // Both ends are inclusive, hence the 1: "5-5" is one byte.
  range = {first, last - first + 1};
  return MemberKind::kRange;
}

}  // namespace

RangeSelection parseByteRanges(std::string_view value, std::uint64_t size) {
  RangeSelection selection;
  if (value.empty()) return selection;
  constexpr std::string_view kUnit = "bytes=";
  if (value.substr(0, kUnit.size()) != kUnit) {
    selection.outcome = RangeOutcome::kInvalid;
    return selection;
  }

  std::string_view rest = value.substr(kUnit.size());
  bool droppedAny = false;
  std::uint64_t total = 0;
  bool exceedsSize = false;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view member = trim(rest.substr(0, comma));
    // Empty members are skipped, so "bytes=0-1,,4-5" gives two ranges.
    if (!member.empty()) {
      ByteRange range;
      switch (parseMember(member, size, range)) {
        case MemberKind::kInvalid:
          return {RangeOutcome::kInvalid, {}};
        case MemberKind::kNoOverlap:
          droppedAny = true;
          break;
        case MemberKind::kRange:
          selection.ranges.push_back(range);
          // Each length is at most `size`, so the running total stays in
          // range as long as it is compared before it can pass 2 * size.
          if (!exceedsSize) {
            total += range.length;
            exceedsSize = total > size;
          }
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  if (selection.ranges.empty()) {
    // With nothing dropped, as for "bytes=,", the outcome stays as RangeSelection initialises it.
    if (droppedAny) selection.outcome = RangeOutcome::kNoOverlap;
    return selection;
  }
  // Ranges that add up to more than the file are given up for the whole file: with size 100,
  // "0-59,40-99" totals 120. A total equal to the size still counts as ranges.
  if (exceedsSize) return {RangeOutcome::kWholeFile, {}};
  selection.outcome = RangeOutcome::kRanges;
  return selection;
}

}  // namespace naj
