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

}  // namespace murmory::ai
