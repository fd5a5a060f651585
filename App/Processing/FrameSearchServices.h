#pragma once
// What the application's bridges use of video search (frame indexing and frame search) and of
// slide extraction's view of a video file. The live services come with those subsystems; tests
// pass fakes. Calls block (callers run them off their loop) and are safe from any thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/EventChannel.h"

namespace murmory::app {

enum class FrameIndexPauseReason { recording, lowPowerMode, thermal, memoryPressure, otherProcessing, searching };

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

class FrameSearchServing {
 public:
  virtual ~FrameSearchServing() = default;
  // The service's events for one follower, in order.
  virtual std::shared_ptr<platform::EventChannel<FrameSearchEvent>> events() = 0;
  virtual void start() = 0;
  virtual void recordingSaved(std::int64_t recordingId) = 0;
  virtual void recordingDeleted(std::int64_t recordingId) = 0;
  virtual void videoDeleted(std::int64_t recordingId) = 0;
  // Accepted at any time, before start() too.
  virtual void setPauseCondition(FrameIndexPauseReason reason, bool active) = 0;
  virtual void prepareForTermination() = 0;
};

enum class VideoFileState { local, inICloud, muxPending, missing };

class VideoFileInspecting {
 public:
  virtual ~VideoFileInspecting() = default;
  virtual VideoFileState state(const std::filesystem::path& video) = 0;
};

// The live inspector: missing without a file, muxPending while its mux runs or is still owed
// (the pending alignment record), local otherwise. There is no cloud copy on Linux.
class LiveVideoFileInspector : public VideoFileInspecting {
 public:
  VideoFileState state(const std::filesystem::path& video) override;
};

}  // namespace murmory::app
