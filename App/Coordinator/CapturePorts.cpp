#include "App/Coordinator/CapturePorts.h"

namespace murmory::app {

namespace {

class LiveAudio : public AudioCapturing {
 public:
  explicit LiveAudio(std::shared_ptr<sonvelt::AudioCaptureEngine> engine) : engine_(std::move(engine)) {}
  bool isRecordingActive() override { return engine_->isRecordingActive(); }
  void requestPermissions(bool mic, bool screen) override { engine_->requestPermissions(mic, screen); }
  std::filesystem::path startRecording(const std::optional<std::string>& targetApp,
                                       const std::optional<std::string>& recordingName,
                                       const std::filesystem::path& outputDirectory) override {
    return engine_->startRecording(targetApp, recordingName, outputDirectory);
  }
  AudioMetadata stopRecording() override { return engine_->stopRecording(); }
  std::optional<double> currentElapsedTime() override { return engine_->currentElapsedTime(); }
  void insertMarker(const std::string& label) override { engine_->insertMarker(label); }
  std::optional<platform::MediaTime> mediaTimelineOrigin() override { return engine_->mediaTimelineOrigin(); }
  bool isSystemPermissionDecline(const std::exception& error) override {
    return sonvelt::AudioCaptureEngine::isSystemPermissionDecline(error);
  }
  std::shared_ptr<platform::EventChannel<Event>> events() override { return engine_->events(); }

 private:
  std::shared_ptr<sonvelt::AudioCaptureEngine> engine_;
};

class LiveScreen : public ScreenRecording {
 public:
  explicit LiveScreen(std::shared_ptr<sonvelt::ScreenRecorder> recorder) : recorder_(std::move(recorder)) {}
  std::vector<CandidateWindow> getCandidateWindows(const std::string& bundleId) override {
    return recorder_->getCandidateWindows(bundleId);
  }
  std::optional<std::string> getMeetingWindowTitle(const std::string& bundleId) override {
    return recorder_->getMeetingWindowTitle(bundleId);
  }
  std::vector<std::string> windowTitles(const std::string& bundleId) override {
    return recorder_->windowTitles(bundleId);
  }
  std::filesystem::path startRecordingWindow(std::uint32_t windowId, const std::string& bundleId,
                                             const std::filesystem::path& outputDirectory,
                                             const std::optional<std::string>& baseFilename) override {
    return recorder_->startRecordingWindow(windowId, bundleId, outputDirectory, baseFilename);
  }
  std::filesystem::path startRecording(const std::string& bundleId, const std::filesystem::path& outputDirectory,
                                       const std::optional<std::string>& baseFilename) override {
    return recorder_->startRecording(bundleId, outputDirectory, baseFilename);
  }
  VideoMetadata stopRecording() override { return recorder_->stopRecording(); }
  std::shared_ptr<platform::EventChannel<Event>> events() override { return recorder_->events(); }

 private:
  std::shared_ptr<sonvelt::ScreenRecorder> recorder_;
};

}  // namespace

std::shared_ptr<AudioCapturing> liveAudioCapturing(std::shared_ptr<sonvelt::AudioCaptureEngine> engine) {
  return std::make_shared<LiveAudio>(std::move(engine));
}

std::shared_ptr<ScreenRecording> liveScreenRecording(std::shared_ptr<sonvelt::ScreenRecorder> recorder) {
  return std::make_shared<LiveScreen>(std::move(recorder));
}

}  // namespace murmory::app
