#include "UI/ProcessingAnnouncer.h"

namespace murmory::ui {

ProcessingAnnouncer::ProcessingAnnouncer(std::int64_t recordingId, std::set<ProcessingType> types,
                                         platform::NotificationCenter& center)
    : recordingId_(recordingId), types_(std::move(types)), center_(center) {}

void ProcessingAnnouncer::waitingForModel() {
  if (announcedWaiting_) return;
  announcedWaiting_ = true;
  for (auto type : types_) {
    open_.insert(type);
    postProcessingStarted(center_, recordingId_, type, true);
  }
}

void ProcessingAnnouncer::running() {
  for (auto type : open_) postProcessingStarted(center_, recordingId_, type, false);
}

void ProcessingAnnouncer::finish(ProcessingType type, const std::optional<std::string>& error) {
  if (open_.erase(type) == 0) return;
  postProcessingCompleted(center_, recordingId_, type, error);
}

void ProcessingAnnouncer::finish(const std::optional<std::string>& error) {
  auto open = std::move(open_);
  open_.clear();
  for (auto type : open) postProcessingCompleted(center_, recordingId_, type, error);
}

}  // namespace murmory::ui
