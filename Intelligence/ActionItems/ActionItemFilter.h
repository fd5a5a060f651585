#pragma once
// Which of the action items a model answered survive, and how many: dues that do not read as dates
// and owners the meeting does not know are removed, items the quality rules reject, transcript
// quotes, interview items that are no next step and near-duplicates are dropped, and the list is
// capped (12; 2 in an interview) keeping the strongest in answer order. Pure.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/ActionItems/ActionItemParser.h"
#include "Intelligence/ActionItems/ActionItemPrompt.h"

namespace murmory::ai {

struct ActionItemFilter {
  static constexpr std::size_t maxItems = 12;
  static constexpr std::size_t maxInterviewItems = 2;

  struct Context {
    std::vector<std::string> people;
    std::optional<std::string> transcriptText;
    ActionItemMeetingKind kind = ActionItemMeetingKind::general;
    bool operator==(const Context&) const = default;
  };

  static std::vector<ParsedActionItem> filter(const std::vector<ParsedActionItem>& items, const Context& context);
  // The kept items of an answer as answer lines joined by line feeds; none when none survives.
  static std::optional<std::string> filter(std::string_view answer, const Context& context);

  static bool isValidDue(std::string_view due);
  static bool isNearDuplicate(std::string_view a, std::string_view b);
  static bool isKnownOwner(std::string_view owner, const Context& context);
  static std::set<std::string> stems(std::string_view task);
  static std::string stem(const std::string& word);
};

}  // namespace murmory::ai
