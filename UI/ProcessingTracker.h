#pragma once
// The processing now announced for each recording, kept from the processingDidStart and
// processingDidComplete notices: what is in progress for a recording, and whether that work should
// hold background video indexing back. Thread-safe; the entries are published for followers.
#include <cstdint>
#include <mutex>
#include <set>

#include "Platform/NotificationCenter.h"
#include "UI/ProcessingNotifications.h"
#include "UI/Published.h"

namespace murmory::ui {

class ProcessingTracker {
 public:
  struct Entry {
    std::int64_t recordingId = 0;
    ProcessingType type = ProcessingType::transcription;
    bool waitingForModel = false;
    auto operator<=>(const Entry&) const = default;
  };

  // The tracker following the default notification center.
  static ProcessingTracker& shared();
  ProcessingTracker() = default;
  ProcessingTracker(const ProcessingTracker&) = delete;
  ProcessingTracker& operator=(const ProcessingTracker&) = delete;

  // Follows the processing notices of `center` until the tracker is destroyed or follows another.
  void follow(platform::NotificationCenter& center);

  // The kinds of processing announced and not yet completed for the recording.
  std::set<ProcessingType> inProgressTypes(std::int64_t recordingId) const;

  // True while post-recording work other than video indexing runs: the processing queue is busy or
  // some other kind of processing is announced. A model wait counts as work: indexing beside a model
  // being prepared would compete for the same memory.
  bool holdsVideoIndexingBack(bool queueIsIdle) const;

  // Applies one notice (what follow() does for each delivered notice).
  void apply(const platform::Notification& notification);

  Published<std::set<Entry>> entries;

 private:
  std::mutex applyMutex_;  // one read-modify-write of the entries at a time
  platform::ObserverToken started_;
  platform::ObserverToken completed_;
};

}  // namespace murmory::ui
