#include "Intelligence/MeetingRoster/MeetingPlatform.h"

namespace murmory::ai {

std::string_view rawValue(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::zoom:
      return "zoom";
    case MeetingPlatform::teams:
      return "teams";
    case MeetingPlatform::meet:
      return "meet";
  }
  return "meet";
}

std::optional<MeetingPlatform> meetingPlatformFromRawValue(std::string_view raw) {
  for (auto platform : {MeetingPlatform::zoom, MeetingPlatform::teams, MeetingPlatform::meet}) {
    if (raw == rawValue(platform)) return platform;
  }
  return std::nullopt;
}

std::optional<MeetingPlatform> detectMeetingPlatform(const std::optional<std::string>& bundleID,
                                                     const std::optional<std::string>& serviceName) {
  if (serviceName == "Google Meet") return MeetingPlatform::meet;
  if (serviceName == "Microsoft Teams") return MeetingPlatform::teams;
  if (serviceName == "Zoom") return MeetingPlatform::zoom;
  if (!bundleID) return std::nullopt;
  if (bundleID->starts_with("us.zoom")) return MeetingPlatform::zoom;
  if (bundleID->starts_with("com.microsoft.teams")) return MeetingPlatform::teams;
  return std::nullopt;
}

}  // namespace murmory::ai
