#include "Intelligence/FrameSearch/Screens/ScreenCaptureConfiguration.h"

#include <algorithm>
#include <cmath>

namespace murmory::ai {

ScreenCaptureConfiguration ScreenCaptureConfiguration::standard() {
  static const ScreenCaptureConfiguration value = [] {
    ScreenCaptureConfiguration c;
    c.meetingControlWords = {"transfer", "consult", "take",      "control",  "annotate",     "pop",       "out",
                             "dialpad",  "hold",    "chat",      "people",   "view",         "more",      "camera",
                             "mic",      "share",   "leave",     "react",    "raise",        "hand",      "rooms",
                             "apps",     "unmute",  "mute",      "participants", "reactions", "end",      "record",
                             "captions", "present", "stop",      "video",    "audio",        "security",  "host",
                             "details",  "whiteboard", "notes",  "copilot",  "join",         "meeting"};
    c.meetingScreenPhrases = {"stop sharing",
                              "share content",
                              "include sound",
                              "include computer sound",
                              "presenter mode",
                              "entire screen",
                              "able to see the contents of your screen",
                              "choose what to share",
                              "waiting in the lobby",
                              "in this meeting",
                              "share invite",
                              "computer audio",
                              "others joined",
                              "join now",
                              "admit all",
                              "invite people",
                              "copy meeting link",
                              "ready to join"};
    c.errorPhrases = {"couldn't find", "could not find", "error",   "failed",       "denied",
                      "not found",     "invalid",        "exception", "unauthorized", "forbidden"};
    c.keyRevealLabels = {"clientid",    "applicationid", "appid",          "tenantid",        "directoryid",
                         "objectid",    "subscriptionid", "clientsecret",  "secretvalue",     "secret",
                         "secretkey",   "apikey",        "accesskey",      "accountkey",      "sharedaccesskey",
                         "primarykey",  "secondarykey",  "token",          "accesstoken",     "password",
                         "connectionstring", "thumbprint"};
    return c;
  }();
  return value;
}

std::int64_t ScreenCaptureConfiguration::featuredCount(std::int64_t durationMs) const {
  const double minutes = static_cast<double>(std::max<std::int64_t>(durationMs, 0)) / 60000.0;
  const double per = std::isnan(minutesPerFeatured) ? 0.01 : std::max(minutesPerFeatured, 0.01);
  const double n = std::round(minutes / per);
  const double clamped = std::min(std::max(n, static_cast<double>(minimumFeatured)), static_cast<double>(maximumFeatured));
  return static_cast<std::int64_t>(clamped);
}

std::int64_t ScreenCaptureConfiguration::featuredLimit(std::int64_t durationMs) const {
  const std::int64_t count = featuredCount(durationMs);
  const double share = std::isnan(extraFeaturedShare) ? 0.0 : std::max(extraFeaturedShare, 0.0);
  const auto extra = static_cast<std::int64_t>(std::ceil(std::min(share * static_cast<double>(count), 1e9)));
  return std::min(count + extra, maximumFeatured);
}

}  // namespace murmory::ai
