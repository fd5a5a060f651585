#include "Sonvelt/CapturePermissions.h"

#include "Sonvelt/CaptureError.h"

#include <cerrno>
#include <cstring>

namespace murmory::sonvelt {

std::string CaptureError::message(CaptureErrorCode code) {
  switch (code) {
    case CaptureErrorCode::permissionDenied:
      return "The microphone or the system audio can't be recorded: the sound server does not offer them.";
    case CaptureErrorCode::noDevicesFound:
      return "No microphone or audio input devices were found. Connect a microphone, or choose an input with `pactl "
             "set-default-source` (`pactl list short sources` lists them).";
    case CaptureErrorCode::streamConfigurationFailed: return "Could not configure the audio capture stream.";
    case CaptureErrorCode::recordingAlreadyActive: return "A recording is already in progress.";
    case CaptureErrorCode::noActiveRecording: return "No active recording to stop.";
    case CaptureErrorCode::sampleRateMismatch: return "Audio sample rates do not match.";
    case CaptureErrorCode::voiceProcessingFailed: return "Could not configure voice processing for audio.";
    case CaptureErrorCode::outputFolderFull: return "The recordings folder's disk is full.";
    case CaptureErrorCode::outputFolderNotWritable: return "The recordings folder can't be written.";
  }
  return "Capture failed.";
}

CaptureError CaptureError::noSoundServer() {
  return {CaptureErrorCode::permissionDenied,
          "No sound server answers, so neither the microphone nor the system audio can be recorded. Start PipeWire or "
          "PulseAudio (`pactl info` shows the server).",
          {}};
}

CaptureError CaptureError::noSystemAudio() {
  return {CaptureErrorCode::permissionDenied,
          "The sound server has no output device, so the system audio (what the others in the call say) can't be "
          "recorded. Choose an output with `pactl set-default-sink` (`pactl list short sinks` lists them); its monitor "
          "is the system audio.",
          {}};
}

CaptureError CaptureError::movieNotWritten(const std::filesystem::path& folder, int errorNumber) {
  const std::string where = folder.string();
  switch (errorNumber) {
    case ENOSPC:
    case EDQUOT:
      return {CaptureErrorCode::outputFolderFull,
              "The disk of the recordings folder " + where + " is full, so nothing can be recorded. Free some space on "
              "it, then record again.",
              folder};
    case EROFS:
    case EACCES:
    case EPERM:
      return {CaptureErrorCode::outputFolderNotWritable,
              "The recordings folder " + where + " can't be written (" + std::strerror(errorNumber) +
                  "), so nothing can be recorded. Make it writable (it is on a read-only disk, or it isn't yours), then "
                  "record again.",
              folder};
    default: return CaptureError(CaptureErrorCode::streamConfigurationFailed);
  }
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
