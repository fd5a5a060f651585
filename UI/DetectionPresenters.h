#pragma once
// What meeting detection shows the user: the menu bar's detection status and the notice that a
// recording could not start. Headless builds log them; neither ever blocks the caller.
#include <exception>
#include <optional>
#include <string>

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

}  // namespace murmory::ui
