#pragma once
// The application's view of the two grants a recording needs: the microphone and screen recording
// (the grant system audio and the window video are taken under). Creating it asks nothing; checks
// refresh both statuses and never prompt. On Linux no settings pane exists to open: the request is
// logged and nothing else happens.
//
// Used on the main loop; the checks may block briefly on the sound server (offload them).
#include <optional>
#include <string_view>

#include "Platform/Logger.h"
#include "Sonvelt/CapturePermissions.h"

namespace murmory::app {

enum class PermissionStatus { authorized, denied, notDetermined, unknown };

std::string_view rawValue(PermissionStatus status);
std::optional<PermissionStatus> permissionStatus(std::string_view rawValue);

class PermissionManager {
 public:
  explicit PermissionManager(sonvelt::CapturePermissions permissions) : permissions_(std::move(permissions)) {}

  void checkAll();
  bool allRequiredGranted() const {
    return microphoneStatus_ == PermissionStatus::authorized && screenRecordingStatus_ == PermissionStatus::authorized;
  }
  // May block while the user decides.
  void requestMicrophone();
  void openMicrophoneSettings() const;
  void openScreenRecordingSettings() const;

  PermissionStatus microphoneStatus() const { return microphoneStatus_; }
  PermissionStatus screenRecordingStatus() const { return screenRecordingStatus_; }

 private:
  const platform::Logger log_{"PermissionManager"};
  sonvelt::CapturePermissions permissions_;
  PermissionStatus microphoneStatus_ = PermissionStatus::unknown;
  PermissionStatus screenRecordingStatus_ = PermissionStatus::unknown;
};

}  // namespace murmory::app
