#include "App/Coordinator/ShellRecordingCoordination.h"

#include "App/Coordinator/RecordingComposition.h"
#include "Platform/AudioCapture.h"
#include "Platform/Concurrency.h"
#include "Platform/NotificationCenter.h"
#include "Platform/WindowCapture.h"
#include "Platform/Workspace.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/CapturePermissions.h"
#include "UI/RecordingState.h"
#include "UI/RecordingPorts.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;

ShellRecordingCoordination::ShellRecordingCoordination(std::shared_ptr<RecordingCoordinator> coordinator)
    : coordinator_(std::move(coordinator)) {
  std::weak_ptr<Outcome> outcome = outcome_;
  coordinator_->onError = [outcome](const std::string& message) {
    if (auto o = outcome.lock()) o->problem = message;
  };
  coordinator_->onNotice = [outcome](const std::string& message) {
    if (auto o = outcome.lock()) o->problem = message;
  };
  coordinator_->onPermissionError = [outcome] {
    if (auto o = outcome.lock()) o->problem = "the microphone or the system audio cannot be recorded";
  };
  coordinator_->onRecordingStopped = [outcome]() -> asio::awaitable<void> {
    if (auto o = outcome.lock()) o->stopped = true;
    co_return;
  };
}

asio::awaitable<std::filesystem::path> ShellRecordingCoordination::startMeetingRecording(const MicrophoneSource& source) {
  co_return co_await coordinator_->startMeetingRecording(source);
}

asio::awaitable<void> ShellRecordingCoordination::stopMeetingRecording() { co_await coordinator_->stopMeetingRecording(); }

bool ShellRecordingCoordination::isRecordingUnderWay() const { return coordinator_->isRecordingUnderWay(); }

std::vector<std::filesystem::path> ShellRecordingCoordination::filesInUse() const { return coordinator_->filesInUse(); }

void ShellRecordingCoordination::finalizePendingVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                                                      const std::filesystem::path& audioURL, double audioLeadTime) {
  coordinator_->finalizer()->finalizePendingVideo(recordingId, videoURL, audioURL, audioLeadTime);
}

bool ShellRecordingCoordination::needsFinalizationAtQuit() const { return coordinator_->needsFinalizationAtQuit(); }

asio::awaitable<void> ShellRecordingCoordination::finalizeActiveRecordings(std::chrono::steady_clock::time_point deadline) {
  // The coordinator plans against the wall clock; the time left is what carries over.
  const auto left = deadline - std::chrono::steady_clock::now();
  const auto wallDeadline =
      std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  co_await coordinator_->finalizeActiveRecordings(wallDeadline);
}

asio::awaitable<ShellReply> ShellRecordingCoordination::startManualRecording() {
  if (coordinator_->phase().isSaving()) co_return ShellReply::refused("Still saving the last recording");
  if (coordinator_->phase().isRecording()) co_return ShellReply::refused("a recording is already under way");
  *outcome_ = {};
  coordinator_->startManualRecording();
  co_await coordinator_->requestGate().waitUntilIdle();
  if (coordinator_->phase().isRecording()) co_return ShellReply::ok("recording started");
  co_return ShellReply::refused(outcome_->problem.value_or("the recording did not start"));
}

asio::awaitable<ShellReply> ShellRecordingCoordination::stopManualRecording() {
  *outcome_ = {};
  coordinator_->stopManualRecording();
  co_await coordinator_->requestGate().waitUntilIdle();
  if (outcome_->problem) co_return ShellReply::refused(*outcome_->problem);
  if (outcome_->stopped) co_return ShellReply::ok("recording stopped and saved");
  co_return ShellReply::refused("no recording is under way");
}

ShellReply ShellRecordingCoordination::addMarker() {
  if (!coordinator_->phase().isRecording()) return ShellReply::refused("no recording is under way");
  coordinator_->insertMarker();
  return ShellReply::ok("marker added");
}

std::string ShellRecordingCoordination::phaseWord() const { return coordinator_->phase().description(); }

std::shared_ptr<RecordingCoordination> makeLiveShellRecordingCoordination(
    std::shared_ptr<db::DatabaseManager> database, std::shared_ptr<sonvelt::MediaMuxer> muxer,
    std::filesystem::path outputDirectory, platform::UserDefaults* defaults,
    std::shared_ptr<TranscriptionQueueing> transcriptions,
    std::function<void(const std::shared_ptr<sonvelt::AudioCaptureEngine>&)> engineReady,
    RecordingPresenters presenters) {
  if (defaults == nullptr) defaults = &platform::UserDefaults::standard();
  auto audio = platform::makePulseAudioCaptureService();
  auto display = platform::makeX11WindowCaptureService();
  LiveRecordingServices s;
  s.engine = sonvelt::AudioCaptureEngine::create(sonvelt::SystemAudioWatchdogConfiguration::standard,
                                                 sonvelt::CapturePermissions::forServices(audio, display, defaults), audio);
  if (engineReady) engineReady(s.engine);
  s.display = display;
  s.muxer = std::move(muxer);
  s.database = std::move(database);
  s.outputDirectory = std::move(outputDirectory);
  s.defaults = defaults;
  s.notifications = &platform::NotificationCenter::defaultCenter();
  s.transcriptions = transcriptions ? std::move(transcriptions) : std::make_shared<RecordedTranscriptionRequests>();
  auto workspace = platform::Workspace::system();
  s.workspace = workspace;
  s.autoRecordNotifier = presenters.autoRecordNotifier ? presenters.autoRecordNotifier
                                                       : std::make_shared<ui::HeadlessAutoRecordNotifier>();
  auto executor = platform::mainContext().get_executor();
  s.makeWindowPicker = presenters.makeWindowPicker;
  if (!s.makeWindowPicker) {
    s.makeWindowPicker = [executor]() -> std::shared_ptr<ui::WindowPicker> {
      return std::make_shared<ui::HeadlessWindowPicker>(executor);
    };
  }
  auto coordinator = makeLiveRecordingCoordinator(std::move(s));
  // Those that follow the recording (the recording notice, the live recap, frame search) read the
  // shared state, which the coordinator's phase sets.
  coordinator->onPhaseChanged = [](const ui::RecordingPhase& phase) {
    ui::RecordingState::shared().isRecording.set(phase.isRecording());
  };
  return std::make_shared<ShellRecordingCoordination>(std::move(coordinator));
}

}  // namespace murmory::app
