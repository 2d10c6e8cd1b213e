#include "catalog/byte_ranges.h"

#include <algorithm>
#include <optional>

#include "base/decimal.h"
#include "base/trim.h"

namespace naj {

namespace {

enum class MemberKind { kRange, kNoOverlap, kInvalid };

MemberKind parseMember(std::string_view member, std::uint64_t size, ByteRange* range) {
  const size_t dash = member.find('-');
  if (dash == std::string_view::npos) return MemberKind::kInvalid;
  const std::string_view firstText = trim(member.substr(0, dash));
  const std::string_view lastText = trim(member.substr(dash + 1));

  if (firstText.empty()) {
    // Positions are read saturating: a number beyond 64 bits compares with
    // the file's size as any larger number does (beyond the file).
    std::optional<std::uint64_t> suffixLength = parseDecimalSaturating<std::uint64_t>(lastText);
    if (!suffixLength) return MemberKind::kInvalid;
    const std::uint64_t suffix = std::min(*suffixLength, size);
    if (suffix == 0) return MemberKind::kNoOverlap;
    *range = {size - suffix, suffix};
    return MemberKind::kRange;
  }

  const std::optional<std::uint64_t> firstPosition =
      parseDecimalSaturating<std::uint64_t>(firstText);
  if (!firstPosition) return MemberKind::kInvalid;
  const std::uint64_t first = *firstPosition;
  if (first >= size) return MemberKind::kNoOverlap;
  if (lastText.empty()) {
    *range = {first, size - first};
    return MemberKind::kRange;
  }
  const std::optional<std::uint64_t> lastPosition = parseDecimalSaturating<std::uint64_t>(lastText);
  if (!lastPosition || *lastPosition < first) return MemberKind::kInvalid;
  const std::uint64_t last = std::min(*lastPosition, size - 1);
  *range = {first, last - first + 1};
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
    if (!member.empty()) {
      ByteRange range;
      switch (parseMember(member, size, &range)) {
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
    if (droppedAny) selection.outcome = RangeOutcome::kNoOverlap;
    return selection;
  }
  if (exceedsSize) return {RangeOutcome::kWholeFile, {}};
  selection.outcome = RangeOutcome::kRanges;
  return selection;
}

}  // namespace naj
