#include "App/Coordinator/RecordingComposition.h"

#include "App/Coordinator/RosterMonitorPort.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

asio::awaitable<void> RecordedTranscriptionRequests::queueTranscription(std::int64_t recordingId,
                                                                        std::filesystem::path audioURL) {
  std::lock_guard lock(mutex_);
  requests_.push_back({Request::Kind::queue, recordingId, std::move(audioURL)});
  co_return;
}

asio::awaitable<void> RecordedTranscriptionRequests::releaseDeferredTranscription(std::int64_t recordingId) {
  std::lock_guard lock(mutex_);
  requests_.push_back({Request::Kind::release, recordingId, {}});
  co_return;
}

std::vector<RecordedTranscriptionRequests::Request> RecordedTranscriptionRequests::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::shared_ptr<RecordingCoordinator> makeLiveRecordingCoordinator(LiveRecordingServices services) {
  RecordingFinalizer::Dependencies f;
  f.rows = std::make_shared<DatabaseRecordingRowStore>(services.database);
  f.muxer = std::make_shared<MediaMuxerVideoMuxing>(services.muxer);
  f.transcriptions = services.transcriptions ? services.transcriptions : std::make_shared<RecordedTranscriptionRequests>();
  f.notifier = std::make_shared<NotificationFinalizeNotifier>(
      services.notifications ? *services.notifications : platform::NotificationCenter::defaultCenter());
  f.autoTranscribe = autoTranscribeSetting(services.defaults ? *services.defaults : platform::UserDefaults::standard());

  RecordingCoordinator::Dependencies d;
  d.audio = liveAudioCapturing(services.engine);
  auto display = services.display;
  auto configuration = services.screenConfiguration;
  d.makeScreenRecorder = [display, configuration]() -> std::shared_ptr<ScreenRecording> {
    if (!display) return nullptr;
    return liveScreenRecording(sonvelt::ScreenRecorder::create(configuration, display));
  };
  d.finalizer = RecordingFinalizer::create(std::move(f));
  d.outputDirectory = services.outputDirectory;
  d.defaults = services.defaults ? services.defaults : &platform::UserDefaults::standard();
  d.autoRecordNotifier = services.autoRecordNotifier;
  d.makeWindowPicker = services.makeWindowPicker;
  d.frontmostAppName = services.frontmostAppName;
  d.isAccessibilityTrusted = liveAccessibilityTrusted;
  d.makeRosterMonitor = liveRosterMonitor;
  if (auto workspace = services.workspace) d.runningApplications = [workspace] { return workspace->runningApplications(); };
  auto muxer = services.muxer;
  d.storeAlignmentRecord = [muxer](double lead, const std::filesystem::path& video) {
    muxer->storeAlignmentMetadata(lead, video);
  };
  d.videoStopLimit = services.videoStopLimit;
  return RecordingCoordinator::create(std::move(d));
}

}  // namespace murmory::app
