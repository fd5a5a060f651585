#pragma once
// What the application's bridge uses of the video-search service (frame indexing and frame
// search as one service): LiveFrameSearchService over the service of Intelligence; tests pass fakes.
// Calls block (callers run them off their loop) and are safe from any thread.
#include <cstdint>
#include <memory>

#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Platform/EventChannel.h"

namespace murmory::app {

// The scheduler's own reasons.
using FrameIndexPauseReason = ai::FrameIndexPauseReason;

// The service's own events, as the scheduler and the service send them.
using FrameSearchEvent = ai::FrameSearchEvent;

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
