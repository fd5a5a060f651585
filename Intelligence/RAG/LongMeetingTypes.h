#pragma once
// What a caller asks of a long-meeting run and what it gets back.
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace murmory::ai {

struct LongMeetingWants {
  long rawValue = 0;

  constexpr LongMeetingWants() = default;
  constexpr explicit LongMeetingWants(long raw) : rawValue(raw) {}
  constexpr LongMeetingWants(std::initializer_list<LongMeetingWants> members) {
    for (auto m : members) rawValue |= m.rawValue;
  }
  static const LongMeetingWants summary;
  static const LongMeetingWants actionItems;

  constexpr bool contains(LongMeetingWants other) const { return (rawValue & other.rawValue) == other.rawValue; }
  constexpr bool isEmpty() const { return rawValue == 0; }
  constexpr bool isDisjoint(LongMeetingWants other) const { return (rawValue & other.rawValue) == 0; }
  constexpr LongMeetingWants unionWith(LongMeetingWants o) const { return LongMeetingWants(rawValue | o.rawValue); }
  constexpr LongMeetingWants intersection(LongMeetingWants o) const { return LongMeetingWants(rawValue & o.rawValue); }
  constexpr LongMeetingWants symmetricDifference(LongMeetingWants o) const {
    return LongMeetingWants(rawValue ^ o.rawValue);
  }
  constexpr LongMeetingWants subtracting(LongMeetingWants o) const { return LongMeetingWants(rawValue & ~o.rawValue); }
  // Adds the member; true and the member when it was not contained before.
  bool insert(LongMeetingWants member) {
    bool was = contains(member);
    rawValue |= member.rawValue;
    return !was;
  }
  // Clears the member's bits; the bits that were present, none when none were.
  std::optional<LongMeetingWants> remove(LongMeetingWants member) {
    long present = rawValue & member.rawValue;
    rawValue &= ~member.rawValue;
    if (present == 0) return std::nullopt;
    return LongMeetingWants(present);
  }
  std::optional<LongMeetingWants> update(LongMeetingWants member) {
    long present = rawValue & member.rawValue;
    rawValue |= member.rawValue;
    if (present == 0) return std::nullopt;
    return LongMeetingWants(present);
  }
  constexpr bool operator==(const LongMeetingWants&) const = default;
};

inline const LongMeetingWants LongMeetingWants::summary{1L};
inline const LongMeetingWants LongMeetingWants::actionItems{2L};

enum class ActionItemsFailurePolicy { failRun, keepSummary };

struct LongMeetingResult {
  std::optional<std::string> summaryMarkdown;
  std::vector<std::string> skippedTimeWindows;
  std::optional<std::string> actionItemsText;
  std::exception_ptr actionItemsFailure;
  std::vector<std::optional<std::string>> topicNames;
};

}  // namespace murmory::ai
