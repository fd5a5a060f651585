#include "UI/ProcessingTracker.h"

#include <string>

#include "UI/RecordingState.h"

namespace murmory::ui {

RecordingState& RecordingState::shared() {
  static RecordingState state;
  return state;
}

ProcessingTracker& ProcessingTracker::shared() {
  static ProcessingTracker* tracker = [] {
    auto* t = new ProcessingTracker();
    t->follow(platform::NotificationCenter::defaultCenter());
    return t;
  }();
  return *tracker;
}

void ProcessingTracker::follow(platform::NotificationCenter& center) {
  auto apply = [this](const platform::Notification& n) { this->apply(n); };
  started_ = center.addObserver(std::string(notifications::processingDidStart), apply);
  completed_ = center.addObserver(std::string(notifications::processingDidComplete), apply);
}

void ProcessingTracker::apply(const platform::Notification& notification) {
  auto id = notification.integer(std::string(notifications::recordingIdKey));
  auto typeText = notification.text(std::string(notifications::typeKey));
  if (!id || !typeText) return;
  auto type = processingType(*typeText);
  if (!type) return;
  std::lock_guard lock(applyMutex_);
  auto next = entries.value();
  std::erase_if(next, [&](const Entry& e) { return e.recordingId == *id && e.type == *type; });
  if (notification.name == notifications::processingDidStart) {
    next.insert(Entry{*id, *type, notification.boolean(std::string(notifications::waitingForModelKey)).value_or(false)});
  }
  entries.set(std::move(next));
}

std::set<ProcessingType> ProcessingTracker::inProgressTypes(std::int64_t recordingId) const {
  std::set<ProcessingType> types;
  for (const auto& entry : entries.value()) {
    if (entry.recordingId == recordingId) types.insert(entry.type);
  }
  return types;
}

bool ProcessingTracker::holdsVideoIndexingBack(bool queueIsIdle) const {
  if (!queueIsIdle) return true;
  for (const auto& entry : entries.value()) {
    if (entry.type != ProcessingType::indexing) return true;
  }
  return false;
}

}  // namespace murmory::ui
