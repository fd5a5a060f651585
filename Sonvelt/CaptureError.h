#pragma once
// The capture engine's errors; the message is the user-facing text: what the capture met and, where
// the user can do something about it, what fixes it.
#include <exception>
#include <filesystem>
#include <string>

#include "Platform/Error.h"

namespace murmory::sonvelt {

enum class CaptureErrorCode {
  permissionDenied,  // on this platform: no sound server, or no output whose monitor is the system audio
  noDevicesFound,
  streamConfigurationFailed,
  recordingAlreadyActive,
  noActiveRecording,
  sampleRateMismatch,
  voiceProcessingFailed,
  outputFolderFull,         // the recordings folder's disk has no room for the movie
  outputFolderNotWritable,  // the recordings folder refuses the movie (a read-only disk, not the user's)
};

class CaptureError : public platform::TypedError<CaptureErrorCode> {
 public:
  explicit CaptureError(CaptureErrorCode code) : TypedError(code, message(code)) {}
  static std::string message(CaptureErrorCode code);

  // The two ways a grant is missing here, each with its own cause and fix.
  static CaptureError noSoundServer();
  static CaptureError noSystemAudio();
  // The movie could not be written into `folder`: `errorNumber` (errno) says why; a full disk or a
  // folder that can't be written is named with the folder, anything else is streamConfigurationFailed.
  static CaptureError movieNotWritten(const std::filesystem::path& folder, int errorNumber);

  // The folder the message names (outputFolderFull, outputFolderNotWritable); empty otherwise. Its
  // path is the one part of the message that is not the product's own words.
  const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  CaptureError(CaptureErrorCode code, const std::string& text, std::filesystem::path folder)
      : TypedError(code, text), folder_(std::move(folder)) {}
  std::filesystem::path folder_;
};

}  // namespace murmory::sonvelt
