#include "Sonvelt/CapturePermissions.h"

#include "Sonvelt/CaptureError.h"

namespace murmory::sonvelt {

std::string CaptureError::message(CaptureErrorCode code) {
  switch (code) {
    case CaptureErrorCode::permissionDenied:
      return "Microphone or screen recording permission is required. Enable permissions in Settings > Permissions.";
    case CaptureErrorCode::noDevicesFound: return "No microphone or audio input devices were found.";
    case CaptureErrorCode::streamConfigurationFailed: return "Could not configure the audio capture stream.";
    case CaptureErrorCode::recordingAlreadyActive: return "A recording is already in progress.";
    case CaptureErrorCode::noActiveRecording: return "No active recording to stop.";
    case CaptureErrorCode::sampleRateMismatch: return "Audio sample rates do not match.";
    case CaptureErrorCode::voiceProcessingFailed: return "Could not configure voice processing for audio.";
  }
  return "Capture failed.";
}

CapturePermissions CapturePermissions::forServices(std::shared_ptr<platform::AudioCaptureService> audio,
                                                   std::shared_ptr<platform::WindowCaptureService> windows) {
  CapturePermissions p;
  p.microphoneStatus = [audio] { return audio && audio->isAvailable() ? 3 : 2; };
  p.requestMicrophone = [audio] { return audio && audio->isAvailable(); };
  // Screen recording is what the system audio is taken through elsewhere; here the system audio
  // is the sound server's monitor of the default output, so that is the grant. The display is
  // checked by the screen recorder itself, which reports a missing one as permissionDenied.
  (void)windows;
  auto systemAudioReadable = [audio] {
    if (!audio) return false;
    try {
      return audio->systemAudioDevice().has_value();
    } catch (const platform::AudioCaptureError&) {
      return false;
    }
  };
  p.screenCaptureGranted = systemAudioReadable;
  p.requestScreenCapture = systemAudioReadable;
  return p;
}

}  // namespace murmory::sonvelt
