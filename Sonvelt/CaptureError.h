#pragma once
// The capture engine's errors; the message is the user-facing text.
#include <exception>
#include <string>

#include "Platform/Error.h"

namespace murmory::sonvelt {

enum class CaptureErrorCode {
  permissionDenied,
  noDevicesFound,
  streamConfigurationFailed,
  recordingAlreadyActive,
  noActiveRecording,
  sampleRateMismatch,
  voiceProcessingFailed,
};

class CaptureError : public platform::TypedError<CaptureErrorCode> {
 public:
  explicit CaptureError(CaptureErrorCode code) : TypedError(code, message(code)) {}
  static std::string message(CaptureErrorCode code);
};

}  // namespace murmory::sonvelt
