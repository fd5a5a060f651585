#pragma once
// The rules by which the retrieval index follows the library: the notification of a deleted
// recording and the recording it names, which cached recordings are stale, which stored documents
// nothing accounts for; and the observer of deletions. Both empty-set rules mean that an empty answer
// from the database never empties the index.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Platform/NotificationCenter.h"
#include "Platform/ObserverToken.h"

namespace murmory::ai {

namespace RecordingIndexEviction {

inline constexpr std::string_view deletedNotification = "Murmory.recordingDidDelete";
// The notification a speaker rename posts: the recording's documents carry the old name.
inline constexpr std::string_view speakersChangedNotification = "Murmory.transcriptSpeakersDidChange";

// The user info's "recordingId" as a signed 64-bit integer; none without one.
std::optional<std::int64_t> recordingId(const platform::Notification& notification);
// The ids of `cached` not in `live`; none whenever `live` is empty.
std::set<std::int64_t> staleRecordings(const std::set<std::int64_t>& cached, const std::set<std::int64_t>& live);
// The ids of `persisted` not in `accounted`; none whenever `accounted` is empty.
std::set<std::string> strayDocuments(const std::set<std::string>& persisted, const std::set<std::string>& accounted);

}  // namespace RecordingIndexEviction

// One observation of a notification carrying a recording id; dropping the observer ends it.
// `onRecording` runs on the centre's delivery thread with every id a notification carries.
class RecordingDeletionObserver {
 public:
  RecordingDeletionObserver(platform::NotificationCenter& center, std::function<void(std::int64_t)> onDelete,
                            std::string_view name = RecordingIndexEviction::deletedNotification);
  RecordingDeletionObserver(const RecordingDeletionObserver&) = delete;
  RecordingDeletionObserver& operator=(const RecordingDeletionObserver&) = delete;

 private:
  platform::ObserverToken token_;
};

}  // namespace murmory::ai
