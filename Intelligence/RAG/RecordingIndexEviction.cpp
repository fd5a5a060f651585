#include "Intelligence/RAG/RecordingIndexEviction.h"

#include <algorithm>
#include <iterator>

namespace murmory::ai {

namespace RecordingIndexEviction {

std::optional<std::int64_t> recordingId(const platform::Notification& notification) {
  return notification.integer("recordingId");
}

std::set<std::int64_t> staleRecordings(const std::set<std::int64_t>& cached, const std::set<std::int64_t>& live) {
  if (live.empty()) return {};
  std::set<std::int64_t> stale;
  std::set_difference(cached.begin(), cached.end(), live.begin(), live.end(), std::inserter(stale, stale.end()));
  return stale;
}

std::set<std::string> strayDocuments(const std::set<std::string>& persisted, const std::set<std::string>& accounted) {
  if (accounted.empty()) return {};
  std::set<std::string> stray;
  std::set_difference(persisted.begin(), persisted.end(), accounted.begin(), accounted.end(),
                      std::inserter(stray, stray.end()));
  return stray;
}

}  // namespace RecordingIndexEviction

RecordingDeletionObserver::RecordingDeletionObserver(platform::NotificationCenter& center,
                                                     std::function<void(std::int64_t)> onDelete, std::string_view name)
    : token_(center.addObserver(std::string(name), [onDelete = std::move(onDelete)](const platform::Notification& n) {
        if (auto id = RecordingIndexEviction::recordingId(n)) onDelete(*id);
      })) {}

}  // namespace murmory::ai
