#include "UI/AutoGenerationPlan.h"

namespace murmory::ui {

std::set<ProcessingType> AutoGenerationPlan::types(bool wantsSummary, bool wantsActionItems,
                                                   const std::set<ProcessingType>& alreadyInProgress) {
  std::set<ProcessingType> plan;
  if (wantsSummary && !alreadyInProgress.contains(ProcessingType::summary)) plan.insert(ProcessingType::summary);
  if (wantsActionItems && !alreadyInProgress.contains(ProcessingType::actionItems)) {
    plan.insert(ProcessingType::actionItems);
  }
  return plan;
}

bool AutoGenerationPlan::runsCombined(const std::set<ProcessingType>& plan) {
  return plan.contains(ProcessingType::summary) && plan.contains(ProcessingType::actionItems);
}

CombinedMeetingRun::Outcome CombinedMeetingRun::run(bool wantsSummary, bool wantsActionItems,
                                                    ProcessingAnnouncer& announcer, const Operations& operations) {
  bool actionItemsStored = false;
  std::exception_ptr callbackError;
  ActionItemsCallback onActionItems = [&](const std::optional<std::string>& text) {
    if (!wantsActionItems || actionItemsStored) return;
    actionItemsStored = true;
    try {
      operations.storeActionItems(text);
      announcer.finish(ProcessingType::actionItems, std::nullopt);
    } catch (...) {
      callbackError = std::current_exception();
    }
  };
  auto result = operations.generate(onActionItems);
  if (callbackError) std::rethrow_exception(callbackError);
  if (!result) return Outcome::notHandled;
  if (wantsActionItems && !actionItemsStored) {
    actionItemsStored = true;
    operations.storeActionItems(result->actionItemsText);
    announcer.finish(ProcessingType::actionItems, std::nullopt);
  }
  if (wantsSummary) {
    bool generated = !result->summaryMarkdown.empty();
    operations.saveSummary(generated ? result->summaryMarkdown : std::string("[No summary generated]"));
    operations.summarySaved(generated);
    announcer.finish(ProcessingType::summary, std::nullopt);
  }
  return Outcome::completed;
}

}  // namespace murmory::ui
