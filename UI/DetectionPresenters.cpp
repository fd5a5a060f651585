#include "UI/DetectionPresenters.h"

namespace murmory::ui {

using platform::pub;

namespace {
const platform::Logger& log() {
  static const platform::Logger logger("MenuBar");
  return logger;
}
}  // namespace

void HeadlessMenuBarController::showDetectionStatus(bool monitoring, const std::optional<std::string>& appNames) {
  if (monitoring) {
    log().info("Watching for meetings in {}", pub(appNames.value_or("")));
  } else {
    log().info("Not watching for meetings");
  }
}

RecordingPermissionNotifier::Outcome HeadlessRecordingPermissionNotifier::recordingStartFailed(std::exception_ptr error) {
  log().error("Recording could not start: {}", platform::failure(error));
  return Outcome::shown;
}

}  // namespace murmory::ui
