#include "App/ShellPorts.h"

#include <stdexcept>

namespace murmory::app {

using platform::pub;

asio::awaitable<std::filesystem::path> UnavailableRecordingCoordination::startMeetingRecording(const MicrophoneSource&) {
  log_.notice("Meeting recording not started: {}", pub(std::string(reason)));
  throw std::runtime_error(std::string(reason));
  co_return std::filesystem::path();
}

asio::awaitable<void> UnavailableRecordingCoordination::stopMeetingRecording() { co_return; }

void UnavailableRecordingCoordination::finalizePendingVideo(std::int64_t recordingId, const std::filesystem::path&,
                                                            const std::filesystem::path&, double) {
  log_.notice("Mux repair of recording {} not started: {}", recordingId, pub(std::string(reason)));
}

asio::awaitable<ShellReply> UnavailableRecordingCoordination::startManualRecording() {
  log_.notice("Start Recording refused: {}", pub(std::string(reason)));
  co_return ShellReply::refused(std::string(reason));
}

asio::awaitable<ShellReply> UnavailableRecordingCoordination::stopManualRecording() {
  co_return ShellReply::refused("no recording is under way");
}

ShellReply UnavailableRecordingCoordination::addMarker() { return ShellReply::refused("no recording is under way"); }

asio::awaitable<void> MissingBackgroundService::resumeIncompleteWork() {
  static const platform::Logger log("App");
  log.info("{} is not part of this build; nothing resumed", pub(name_));
  co_return;
}

}  // namespace murmory::app
