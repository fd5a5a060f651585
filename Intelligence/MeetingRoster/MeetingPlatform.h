#pragma once
// The conferencing platforms whose participant lists and video layouts Murmory reads.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

enum class MeetingPlatform { zoom, teams, meet };

// "zoom", "teams", "meet": the stored raw values.
std::string_view rawValue(MeetingPlatform platform);
std::optional<MeetingPlatform> meetingPlatformFromRawValue(std::string_view raw);

// The platform of a meeting service's name ("Google Meet", "Microsoft Teams", "Zoom", compared
// exactly) or, failing that, of a meeting app's bundle identifier ("us.zoom", "com.microsoft.teams"
// prefixes); none when neither is recognised. Meet runs in a browser: only its service name names it.
std::optional<MeetingPlatform> detectMeetingPlatform(const std::optional<std::string>& bundleID,
                                                     const std::optional<std::string>& serviceName);

// zoom, teams, meet: the order in which all platforms are tried.
inline constexpr std::array<MeetingPlatform, 3> allMeetingPlatforms{MeetingPlatform::zoom, MeetingPlatform::teams,
                                                                    MeetingPlatform::meet};

}  // namespace murmory::ai
