#pragma once
// Picks the summary template of one meeting: the one named explicitly, else (with automatic choice
// on) the first whose match rules fit the meeting's title, calendar event or platform, else the
// user's default.
#include <optional>
#include <string>

#include "Intelligence/SummaryTemplates/SummaryTemplate.h"
#include "Intelligence/SummaryTemplates/SummaryTemplateStore.h"

namespace murmory::ai {

struct SummaryMeetingContext {
  std::string title;
  std::optional<std::string> calendarEventTitle;
  std::optional<std::string> meetingPlatform;
  bool operator==(const SummaryMeetingContext&) const = default;
};

struct SummaryTemplateResolver {
  static SummaryTemplate resolve(const std::optional<std::string>& explicitId,
                                 const std::optional<SummaryMeetingContext>& context,
                                 const SummaryTemplateStore& store);
  static bool matches(const SummaryTemplate& summaryTemplate, const SummaryMeetingContext& context);
  static std::optional<SummaryTemplate> firstMatch(const SummaryMeetingContext& context,
                                                   const SummaryTemplateStore& store);
};

}  // namespace murmory::ai
