#pragma once
// Which kinds of automatic generation a recording gets, and how they run, plus the combined run of a
// long meeting that makes summary and action items from one pass over the transcript.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "UI/ProcessingAnnouncer.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::ui {

struct AutoGenerationPlan {
  // The wanted kinds (summary, action items) that are not already in progress; empty: nothing to do.
  static std::set<ProcessingType> types(bool wantsSummary, bool wantsActionItems,
                                        const std::set<ProcessingType>& alreadyInProgress);
  // True when summary and action items are both planned: one combined run is tried first.
  static bool runsCombined(const std::set<ProcessingType>& plan);
};

// The result of one combined meeting run, handed through unchanged.
struct LongMeetingResult {
  std::string summaryMarkdown;
  std::vector<std::pair<double, double>> skippedTimeWindows;  // seconds
  std::optional<std::string> actionItemsText;
  std::optional<std::string> actionItemsFailure;
  std::vector<std::string> topicNames;
};

struct CombinedMeetingRun {
  enum class Outcome {
    notHandled,  // the meeting is not one for the combined run: separate runs follow
    completed,
  };
  // Called by the generator once the action items are known (before the summary is finished).
  using ActionItemsCallback = std::function<void(const std::optional<std::string>& text)>;
  struct Operations {
    // Throws on failure; none when the combined run does not apply to the meeting.
    std::function<std::optional<LongMeetingResult>(const ActionItemsCallback&)> generate;
    std::function<void(const std::optional<std::string>& text)> storeActionItems;  // may throw
    std::function<void(const std::string& summary)> saveSummary;                    // may throw
    std::function<void(bool saved)> summarySaved;
  };

  // Runs the operations in order: generate; the action items go to storeActionItems once (from the
  // callback or else from the result); a summary (or "[No summary generated]" for an empty one) to
  // saveSummary, then summarySaved with whether it was a real summary. Each planned kind is
  // finished on the announcer as it is stored. Errors of the operations propagate.
  static Outcome run(bool wantsSummary, bool wantsActionItems, ProcessingAnnouncer& announcer,
                     const Operations& operations);
};

}  // namespace murmory::ui
