#pragma once
// The capture the recording coordinator drives, as it uses it: the audio engine, the window
// recorder and the participant-roster monitor. The calls block (they are the capture library's own
// calls); the coordinator makes them on the worker pool, and the window recorder's stop on a
// thread of its own. The live forms forward to the capture library.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Platform/EventChannel.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/ScreenRecorder.h"

namespace murmory::app {

class AudioCapturing {
 public:
  using AudioMetadata = sonvelt::AudioCaptureEngine::AudioMetadata;
  using Event = sonvelt::AudioCaptureEngine::Event;
  virtual ~AudioCapturing() = default;
  virtual bool isRecordingActive() = 0;
  virtual void requestPermissions(bool promptForMicrophone, bool promptForScreenCapture) = 0;
  virtual std::filesystem::path startRecording(const std::optional<std::string>& targetApp,
                                               const std::optional<std::string>& recordingName,
                                               const std::filesystem::path& outputDirectory) = 0;
  virtual AudioMetadata stopRecording() = 0;
  virtual std::optional<double> currentElapsedTime() = 0;
  virtual void insertMarker(const std::string& label) = 0;
  // The running recording's host-clock time zero.
  virtual std::optional<platform::MediaTime> mediaTimelineOrigin() = 0;
  virtual bool isSystemPermissionDecline(const std::exception& error) = 0;
  // What a running recording tells its owner (a write that failed); none: nothing is told.
  virtual std::shared_ptr<platform::EventChannel<Event>> events() { return nullptr; }
};

class ScreenRecording {
 public:
  using CandidateWindow = sonvelt::ScreenRecorder::CandidateWindow;
  using VideoMetadata = sonvelt::ScreenRecorder::VideoMetadata;
  using Event = sonvelt::ScreenRecorder::Event;
  virtual ~ScreenRecording() = default;
  virtual std::vector<CandidateWindow> getCandidateWindows(const std::string& bundleId) = 0;
  virtual std::optional<std::string> getMeetingWindowTitle(const std::string& bundleId) = 0;
  virtual std::vector<std::string> windowTitles(const std::string& bundleId) = 0;
  virtual std::filesystem::path startRecordingWindow(std::uint32_t windowId, const std::string& bundleId,
                                                     const std::filesystem::path& outputDirectory,
                                                     const std::optional<std::string>& baseFilename) = 0;
  // Throws RecorderError(windowNotFound) when no window is taken for the meeting.
  virtual std::filesystem::path startRecording(const std::string& bundleId,
                                               const std::filesystem::path& outputDirectory,
                                               const std::optional<std::string>& baseFilename) = 0;
  virtual VideoMetadata stopRecording() = 0;
  virtual std::shared_ptr<platform::EventChannel<Event>> events() = 0;
};

// Reads a meeting app's participant list while a recording runs.
class RosterMonitoring {
 public:
  virtual ~RosterMonitoring() = default;
  virtual void start() = 0;
  // Ends the reading; the timeline on the recording's time line, none when nothing usable was read.
  virtual std::optional<ai::MeetingRosterTimeline> stop(std::optional<double> audioOriginHostSeconds,
                                                        double recordingDuration) = 0;
};

std::shared_ptr<AudioCapturing> liveAudioCapturing(std::shared_ptr<sonvelt::AudioCaptureEngine> engine);
std::shared_ptr<ScreenRecording> liveScreenRecording(std::shared_ptr<sonvelt::ScreenRecorder> recorder);

// The accessibility reading is not available on this desktop yet: it reads nothing.
class NullRosterMonitor : public RosterMonitoring {
 public:
  void start() override {}
  std::optional<ai::MeetingRosterTimeline> stop(std::optional<double>, double) override { return std::nullopt; }
};

}  // namespace murmory::app
