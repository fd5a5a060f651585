#include "UI/ProcessingNotifications.h"

#include <array>

namespace murmory::ui {

namespace {
constexpr std::array<std::string_view, 6> kTypeTexts = {"transcription", "summary", "actionItems",
                                                        "title",         "indexing", "video"};
}

std::string_view text(ProcessingType type) { return kTypeTexts.at(static_cast<std::size_t>(type)); }

std::optional<ProcessingType> processingType(std::string_view value) {
  for (std::size_t i = 0; i < kTypeTexts.size(); ++i) {
    if (kTypeTexts[i] == value) return static_cast<ProcessingType>(i);
  }
  return std::nullopt;
}

void postProcessingStarted(platform::NotificationCenter& center, std::int64_t recordingId, ProcessingType type,
                           bool waitingForModel) {
  center.post(std::string(notifications::processingDidStart),
              {{std::string(notifications::recordingIdKey), recordingId},
               {std::string(notifications::typeKey), std::string(text(type))},
               {std::string(notifications::waitingForModelKey), waitingForModel}});
}

void postProcessingCompleted(platform::NotificationCenter& center, std::int64_t recordingId, ProcessingType type,
                             const std::optional<std::string>& error) {
  platform::UserInfo info{{std::string(notifications::recordingIdKey), recordingId},
                          {std::string(notifications::typeKey), std::string(text(type))}};
  if (error) info.emplace(std::string(notifications::errorKey), *error);
  center.post(std::string(notifications::processingDidComplete), std::move(info));
}

void postContentUpdated(platform::NotificationCenter& center, std::int64_t recordingId, std::string_view type) {
  center.post(std::string(notifications::recordingContentDidUpdate),
              {{std::string(notifications::recordingIdKey), recordingId},
               {std::string(notifications::typeKey), std::string(type)}});
}

}  // namespace murmory::ui
