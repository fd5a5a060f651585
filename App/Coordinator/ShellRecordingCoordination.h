#pragma once
// The recording coordinator as the application shell reaches it, and its live composition at launch.
//
// Lives on the main loop, like the coordinator it serves.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Coordinator/RecordingCoordinator.h"
#include "App/ShellPorts.h"
#include "Database/DatabaseManager.h"
#include "Platform/Logger.h"
#include "Platform/UserDefaults.h"
#include "Sonvelt/MediaMuxer.h"

namespace murmory::app {

// Takes over the coordinator's onError, onNotice, onPermissionError and onRecordingStopped callbacks
// to answer a manual start or stop with what happened.
class ShellRecordingCoordination final : public RecordingCoordination {
 public:
  explicit ShellRecordingCoordination(std::shared_ptr<RecordingCoordinator> coordinator);

  asio::awaitable<std::filesystem::path> startMeetingRecording(const MicrophoneSource& source) override;
  asio::awaitable<void> stopMeetingRecording() override;
  bool isRecordingUnderWay() const override;
  std::vector<std::filesystem::path> filesInUse() const override;
  void finalizePendingVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                            const std::filesystem::path& audioURL, double audioLeadTime) override;
  bool needsFinalizationAtQuit() const override;
  asio::awaitable<void> finalizeActiveRecordings(std::chrono::steady_clock::time_point deadline) override;
  asio::awaitable<ShellReply> startManualRecording() override;
  asio::awaitable<ShellReply> stopManualRecording() override;
  ShellReply addMarker() override;
  std::string phaseWord() const override;

  const std::shared_ptr<RecordingCoordinator>& coordinator() const { return coordinator_; }

 private:
  // What the coordinator said while one manual request ran.
  struct Outcome {
    std::optional<std::string> problem;
    bool stopped = false;
  };

  const platform::Logger log_{"Recording"};
  std::shared_ptr<RecordingCoordinator> coordinator_;
  std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

// What a recording shows the user: the notice of an automatic recording and the question which
// window to film. Left empty, each is the headless one (a log line; the first window).
struct RecordingPresenters {
  std::shared_ptr<ui::AutoRecordNotifier> autoRecordNotifier;
  std::function<std::shared_ptr<ui::WindowPicker>()> makeWindowPicker;
};

// The live recording side over the shell's database, muxer and recordings folder: PulseAudio capture,
// X11 window video, the given presenters; saved recordings go to `transcriptions` (kept in memory
// only when none is given). `engineReady` is told the capture engine it made (the live recap's
// audio comes from it).
std::shared_ptr<RecordingCoordination> makeLiveShellRecordingCoordination(
    std::shared_ptr<db::DatabaseManager> database, std::shared_ptr<sonvelt::MediaMuxer> muxer,
    std::filesystem::path outputDirectory, platform::UserDefaults* defaults,
    std::shared_ptr<TranscriptionQueueing> transcriptions = nullptr,
    std::function<void(const std::shared_ptr<sonvelt::AudioCaptureEngine>&)> engineReady = {},
    RecordingPresenters presenters = {});

}  // namespace murmory::app
