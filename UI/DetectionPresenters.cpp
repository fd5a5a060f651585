#include "UI/DetectionPresenters.h"

#include "Sonvelt/CaptureError.h"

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
  platform::DesktopNotifications::Notice notice;
  // The capture's own errors say in our words what it met and what fixes it; any other error's
  // text may carry a path or a title, so the log keeps it private.
  notice.ownWords = true;
  try {
    if (error) std::rethrow_exception(error);
  } catch (const sonvelt::CaptureError& e) {
    reason = e.what();
    if (!e.folder().empty()) notice.privateParts.push_back(e.folder().string());
  } catch (const std::exception& e) {
    if (*e.what() != '\0') {
      reason = e.what();
      notice.ownWords = false;
      notice.ownSummary = true;
    }
  } catch (...) {
    // No words of its own: the plain reason above.
  }
  notice.summary = summary;
  notice.body = reason + " `murmory setup` shows what recording needs and how to get it.";
  notifications_->post(std::move(notice));
  return Outcome::shown;
}

}  // namespace murmory::ui
