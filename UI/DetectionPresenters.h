#pragma once
// What meeting detection shows the user: the menu bar's detection status and the notice that a
// recording could not start. Headless builds log them; neither ever blocks the caller.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Platform/DesktopNotifications.h"
#include "Platform/Logger.h"

namespace murmory::ui {

class MenuBarController {
 public:
  virtual ~MenuBarController() = default;
  // Whether the detector watches meeting apps, and their names while it does.
  virtual void showDetectionStatus(bool monitoring, const std::optional<std::string>& appNames) = 0;
};

class RecordingPermissionNotifier {
 public:
  enum class Outcome { shown, suppressed };
  virtual ~RecordingPermissionNotifier() = default;
  virtual Outcome recordingStartFailed(std::exception_ptr error) = 0;
};

class HeadlessMenuBarController : public MenuBarController {
 public:
  void showDetectionStatus(bool monitoring, const std::optional<std::string>& appNames) override;
};

class HeadlessRecordingPermissionNotifier : public RecordingPermissionNotifier {
 public:
  Outcome recordingStartFailed(std::exception_ptr error) override;
};

// The failure as a desktop notice that names its reason and the verb that shows what recording
// needs; logged as the headless notifier does.
class DesktopRecordingPermissionNotifier : public RecordingPermissionNotifier {
 public:
  explicit DesktopRecordingPermissionNotifier(std::shared_ptr<platform::DesktopNotifications> notifications)
      : notifications_(std::move(notifications)) {}
  Outcome recordingStartFailed(std::exception_ptr error) override;

  static constexpr const char* summary = "Recording could not start";

 private:
  std::shared_ptr<platform::DesktopNotifications> notifications_;
  HeadlessRecordingPermissionNotifier log_;
};

}  // namespace murmory::ui
