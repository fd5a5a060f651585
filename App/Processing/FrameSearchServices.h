#pragma once
// What the application's bridge uses of the video-search service (frame indexing and frame
// search as one service): LiveFrameSearchService over the service of Intelligence; tests pass fakes.
// Calls block (callers run them off their loop) and are safe from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Platform/EventChannel.h"

namespace murmory::app {

// The scheduler's own reasons.
using FrameIndexPauseReason = ai::FrameIndexPauseReason;

struct FrameSearchEvent {
  enum class Kind { statusChanged, jobStarted, jobProgress, jobEnded, pauseChanged, queueChanged, modelStateChanged,
                    serviceStarted };
  Kind kind = Kind::serviceStarted;
  std::int64_t recordingId = 0;  // the recording events
  std::string detail;            // status, job kind or model state, as text
  double fraction = 0;           // jobProgress
  std::optional<FrameIndexPauseReason> pauseReason;
  std::int64_t waiting = 0;  // queueChanged
};

class FrameSearchService {
 public:
  virtual ~FrameSearchService() = default;
  // The service's events for one follower, in order.
  virtual std::shared_ptr<platform::EventChannel<FrameSearchEvent>> events() = 0;
  virtual void start() = 0;
  virtual void recordingSaved(std::int64_t recordingId) = 0;
  virtual void recordingDeleted(std::int64_t recordingId) = 0;
  virtual void videoDeleted(std::int64_t recordingId) = 0;
  // Accepted at any time, before start() too.
  virtual void setPauseCondition(FrameIndexPauseReason reason, bool active) = 0;
  virtual void prepareForTermination() = 0;
  // Whether the installed visual model's files failed their digests (the model is then not used).
  virtual bool isModelDamaged() const { return false; }
};

}  // namespace murmory::app
