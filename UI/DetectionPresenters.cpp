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

RecordingPermissionNotifier::Outcome DesktopRecordingPermissionNotifier::recordingStartFailed(std::exception_ptr error) {
  log_.recordingStartFailed(error);
  std::string reason = "The recording could not be started.";
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (*e.what() != '\0') reason = e.what();
  } catch (...) {
    // No words of its own: the plain reason above.
  }
  platform::DesktopNotifications::Notice notice;
  notice.summary = summary;
  notice.body = reason + " `murmory setup` shows what recording needs and how to get it.";
  notifications_->post(std::move(notice));
  return Outcome::shown;
}

}  // namespace murmory::ui
