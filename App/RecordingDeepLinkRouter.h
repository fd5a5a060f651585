#pragma once
// URLs from outside (`murmory open <url>`, the desktop's scheme handler) and the links that open one
// recording. Every URL is checked before anything reads it: the scheme exactly "murmory", at most
// maxURLBytes; it is logged redacted. A recording link (a positive id, a finite non-negative time)
// brings up the library at that moment, once within the repeat window; a recording link that names
// no recording (an id that is not a positive number) is refused, and so is a sign-in link that is
// not complete (the valid ones never reach the router); any other link of the scheme brings the
// application forward.
//
// Used on the main loop only.
#include <chrono>
#include <string>
#include <string_view>

#include "App/ShellPorts.h"
#include "Intelligence/Connect/RecordingDeepLink.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"

namespace murmory::app {

// The window requests, as notifications a window presenter follows.
namespace window_requests {
inline constexpr std::string_view openLibraryWindow = "openLibraryWindow";
inline constexpr std::string_view openSettingsWindow = "openSettingsWindow";
inline constexpr std::string_view openAIChatPanel = "openAIChatPanel";
// "recordingId" and "milliseconds": show that recording at that moment.
inline constexpr std::string_view openRecording = "openRecording";
inline constexpr std::string_view bringToFront = "bringToFront";
inline constexpr std::string_view openSetupWindow = "openSetupWindow";
inline constexpr std::string_view openReportProblemWindow = "openReportProblemWindow";
inline constexpr std::string_view openCrashReportWindow = "openCrashReportWindow";
inline constexpr std::string_view openWhatsNewWindow = "openWhatsNewWindow";
}  // namespace window_requests

class RecordingDeepLinkRouter {
 public:
  static constexpr std::size_t maxURLBytes = 2048;
  static constexpr double repeatWindowSeconds = 1.5;

  explicit RecordingDeepLinkRouter(platform::NotificationCenter& center) : center_(center) {}

  // The delegate's handling of an opened URL.
  ShellReply handleOpenedURL(std::string_view url, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
  // Opens the recording unless the same link was just opened; true when it opened.
  bool open(const ai::RecordingDeepLink& link, std::chrono::system_clock::time_point now);
  // True for a link of the scheme whose host is "recording" (in any case), valid or not.
  static bool namesARecording(std::string_view url);
  // True when the scheme is exactly "murmory": "MURMORY:" is no link of ours, whatever follows.
  static bool hasOwnScheme(std::string_view url);

 private:
  const platform::Logger log_{"App"};
  platform::NotificationCenter& center_;
  ai::RecordingDeepLinkRepeatFilter repeats_{repeatWindowSeconds};
};

}  // namespace murmory::app
