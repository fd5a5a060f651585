#include "App/RecordingDeepLinkRouter.h"

#include <cctype>
#include <cmath>

#include "Intelligence/CloudSignInLink.h"

namespace murmory::app {

using platform::pub;

ShellReply RecordingDeepLinkRouter::handleOpenedURL(std::string_view url, std::chrono::system_clock::time_point now) {
  if (url.size() > maxURLBytes) {
    log_.error("URL refused: longer than {} bytes", maxURLBytes);
    return ShellReply::refused("the link is too long");
  }
  if (!hasOwnScheme(url)) return ShellReply::refused("not a murmory link");
  log_.info("Handling URL: {}", std::string(url));
  if (auto link = ai::RecordingDeepLink::parse(url)) {
    if (link->recordingId < 1 || !std::isfinite(link->seconds) || link->seconds < 0) {
      log_.error("Recording link refused: id or time out of range");
      return ShellReply::refused("the link names no recording");
    }
    open(*link, now);
    return ShellReply::ok("opening recording " + std::to_string(link->recordingId));
  }
  if (namesARecording(url)) {
    // A recording link whose id is not a recording's (0, -1, "abc", a second path piece): refused,
    // not taken for a plain link of the scheme.
    log_.error("Recording link refused: it names no recording");
    return ShellReply::refused("the link names no recording");
  }
  if (ai::CloudSignInLink::namesSignIn(url)) {
    // A sign-in link that lost its code or address on the way signs nobody in; it is no plain link.
    if (ai::CloudSignInLink::problemWith(url) == ai::CloudSignInLink::Problem::invalidAddress) {
      log_.error("Sign-in link refused: its address is not a valid e-mail address");
      return ShellReply::refused("the sign-in link's address is not a valid e-mail address: open the newest link of the "
                                 "e-mail, or sign in again with `murmory account sign-in <email>`");
    }
    log_.error("Sign-in link refused: it is incomplete");
    return ShellReply::refused("the sign-in link is incomplete: open the newest link of the e-mail, or type its code "
                               "with `murmory account verify`");
  }
  center_.post(std::string(window_requests::bringToFront));
  return ShellReply::ok("Murmory brought forward");
}

bool RecordingDeepLinkRouter::hasOwnScheme(std::string_view url) {
  const auto colon = url.find(':');
  return colon != std::string_view::npos && url.substr(0, colon) == "murmory";
}

bool RecordingDeepLinkRouter::namesARecording(std::string_view url) {
  constexpr std::string_view prefix = "murmory://";
  if (url.substr(0, prefix.size()) != prefix) return false;
  auto host = url.substr(prefix.size());
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.size() != 9) return false;
  for (std::size_t i = 0; i < host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(host[i])) != "recording"[i]) return false;
  return true;
}

bool RecordingDeepLinkRouter::open(const ai::RecordingDeepLink& link, std::chrono::system_clock::time_point now) {
  if (!repeats_.shouldOpen(link, now)) return false;
  log_.info("Opening recording {} from a link", link.recordingId);
  center_.post(std::string(window_requests::openLibraryWindow));
  center_.post(std::string(window_requests::openRecording),
               {{"recordingId", link.recordingId},
                {"milliseconds", static_cast<std::int64_t>(std::llround(std::min(link.seconds * 1000.0, 9.2e18)))}});
  return true;
}

}  // namespace murmory::app
