#pragma once
// The two grants a recording needs, kept replaceable as a record of functions. On Linux no one is
// asked: the microphone counts as authorized while a sound server answers and as denied without
// one, and screen recording (the grant the system audio is taken under) as granted while the
// server offers the monitor of its default output. That way a machine without these services
// fails a start through the same path as a refused permission.
#include <functional>
#include <memory>
#include <string>

#include "Platform/AudioCapture.h"
#include "Platform/UserDefaults.h"
#include "Platform/WindowCapture.h"

namespace murmory::sonvelt {

struct CapturePermissions {
  // 0 not determined, 1 restricted, 2 denied, 3 authorized.
  std::function<int()> microphoneStatus;
  std::function<bool()> requestMicrophone;  // may block while the user decides
  std::function<bool()> screenCaptureGranted;
  std::function<bool()> requestScreenCapture;
  // Notes a flag in the application's settings (a vain screen-recording request).
  std::function<void(const std::string& key, bool value)> setDefault;

  static constexpr const char* screenCaptureAskedKey = "screenCaptureAccessRequested";

  // The record for the given services (the application's live sound server and display).
  static CapturePermissions forServices(std::shared_ptr<platform::AudioCaptureService> audio,
                                        std::shared_ptr<platform::WindowCaptureService> windows,
                                        platform::UserDefaults* defaults) {
    auto p = forServices(std::move(audio), std::move(windows));
    if (defaults) p.setDefault = [defaults](const std::string& key, bool value) { defaults->setBoolean(key, value); };
    return p;
  }
  static CapturePermissions forServices(std::shared_ptr<platform::AudioCaptureService> audio,
                                        std::shared_ptr<platform::WindowCaptureService> windows);
};

enum class RecordingStartRequest { user, automatic };

inline bool mayPromptForPermissions(RecordingStartRequest request) { return request == RecordingStartRequest::user; }

}  // namespace murmory::sonvelt
