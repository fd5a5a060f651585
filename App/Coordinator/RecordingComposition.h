#pragma once
// The recording side as the application shell builds it at launch: the coordinator over the live
// capture engine, window recorder, muxer and database, with its finalizer.
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "App/Coordinator/RecordingCoordinator.h"
#include "Database/DatabaseManager.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowCapture.h"
#include "Platform/Workspace.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/MediaMuxer.h"

namespace murmory::app {

// Keeps the transcription requests it is handed, in order, in memory: the port's stand-in where no
// processing queue is wired (tests, a composition without one). Thread-safe.
class RecordedTranscriptionRequests : public TranscriptionQueueing {
 public:
  struct Request {
    enum class Kind { queue, release };
    Kind kind = Kind::queue;
    std::int64_t recordingId = 0;
    std::filesystem::path audioURL;  // queue only
    bool operator==(const Request&) const = default;
  };
  asio::awaitable<void> queueTranscription(std::int64_t recordingId, std::filesystem::path audioURL) override;
  asio::awaitable<void> releaseDeferredTranscription(std::int64_t recordingId) override;
  std::vector<Request> requests() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

struct LiveRecordingServices {
  std::shared_ptr<sonvelt::AudioCaptureEngine> engine;
  std::shared_ptr<platform::WindowCaptureService> display;
  sonvelt::ScreenRecorder::Configuration screenConfiguration;  // 1920x1080, 30 fps, 5 Mbit/s, HEVC
  std::shared_ptr<sonvelt::MediaMuxer> muxer;
  std::shared_ptr<db::DatabaseManager> database;
  std::filesystem::path outputDirectory;
  platform::UserDefaults* defaults = nullptr;
  platform::NotificationCenter* notifications = nullptr;  // the default center unless given
  std::shared_ptr<TranscriptionQueueing> transcriptions;
  std::shared_ptr<platform::Workspace> workspace;  // running applications
  std::shared_ptr<ui::AutoRecordNotifier> autoRecordNotifier;
  std::function<std::shared_ptr<ui::WindowPicker>()> makeWindowPicker;
  std::function<std::optional<std::string>()> frontmostAppName;
  std::chrono::steady_clock::duration videoStopLimit = std::chrono::seconds(15);
};

std::shared_ptr<RecordingCoordinator> makeLiveRecordingCoordinator(LiveRecordingServices services);

}  // namespace murmory::app
