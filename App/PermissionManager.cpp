#include "App/PermissionManager.h"

namespace murmory::app {

using platform::pub;

std::string_view rawValue(PermissionStatus status) {
  switch (status) {
    case PermissionStatus::authorized: return "authorized";
    case PermissionStatus::denied: return "denied";
    case PermissionStatus::notDetermined: return "notDetermined";
    case PermissionStatus::unknown: return "unknown";
  }
  return "unknown";
}

std::optional<PermissionStatus> permissionStatus(std::string_view text) {
  for (auto s : {PermissionStatus::authorized, PermissionStatus::denied, PermissionStatus::notDetermined,
                 PermissionStatus::unknown}) {
    if (rawValue(s) == text) return s;
  }
  return std::nullopt;
}

void PermissionManager::checkAll() {
  const int microphone = permissions_.microphoneStatus ? permissions_.microphoneStatus() : -1;
  microphoneStatus_ = microphone == 3                      ? PermissionStatus::authorized
                      : microphone == 1 || microphone == 2 ? PermissionStatus::denied
                      : microphone == 0                    ? PermissionStatus::notDetermined
                                                           : PermissionStatus::unknown;
  log_.info("Microphone permission: {}", pub(std::string(rawValue(microphoneStatus_))));
  const bool screen = permissions_.screenCaptureGranted && permissions_.screenCaptureGranted();
  screenRecordingStatus_ = screen ? PermissionStatus::authorized : PermissionStatus::denied;
  log_.info("Screen recording permission: {}", pub(std::string(rawValue(screenRecordingStatus_))));
}

void PermissionManager::requestMicrophone() {
  const bool granted = permissions_.requestMicrophone && permissions_.requestMicrophone();
  microphoneStatus_ = granted ? PermissionStatus::authorized : PermissionStatus::denied;
  log_.info("Microphone request result: {}", pub(std::string(granted ? "granted" : "denied")));
}

void PermissionManager::openMicrophoneSettings() const {
  log_.info("No microphone settings to open here: the sound server's own settings decide");
}

void PermissionManager::openScreenRecordingSettings() const {
  log_.info("No screen recording settings to open here: the display server decides");
}

}  // namespace murmory::app
