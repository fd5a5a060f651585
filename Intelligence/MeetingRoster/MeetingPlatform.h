#pragma once
// The conferencing platforms whose participant lists and video layouts Murmory reads.
#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

enum class MeetingPlatform { zoom, teams, meet };

// "zoom", "teams", "meet": the stored raw values.
std::string_view rawValue(MeetingPlatform platform);
std::optional<MeetingPlatform> meetingPlatformFromRawValue(std::string_view raw);

}  // namespace murmory::ai
