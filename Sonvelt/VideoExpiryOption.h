#pragma once
// How long recorded window videos are kept, and where that choice is stored.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/TimeUtil.h"
#include "Platform/UserDefaults.h"

namespace murmory::sonvelt {

enum class VideoExpiryOption : int { never = 0, sevenDays = 7, thirtyDays = 30, ninetyDays = 90 };

inline constexpr std::array<VideoExpiryOption, 4> kAllVideoExpiryOptions{
    VideoExpiryOption::never, VideoExpiryOption::sevenDays, VideoExpiryOption::thirtyDays, VideoExpiryOption::ninetyDays};

// Only 0, 7, 30 and 90 name an option.
std::optional<VideoExpiryOption> videoExpiryOptionFromRawValue(std::int64_t raw);
int rawValue(VideoExpiryOption option);
std::optional<int> days(VideoExpiryOption option);  // none for never
std::string_view displayName(VideoExpiryOption option);
// A day is always 86400 s. Never expires for `never`.
bool isExpired(VideoExpiryOption option, platform::Date recordingDate, platform::Date now);
std::optional<platform::Date> expirationDate(VideoExpiryOption option, platform::Date from);

struct VideoExpiryPreferences {
  VideoExpiryPreferences() = delete;
  static constexpr std::string_view expiryOptionKey = "videoExpiryDays";
  // The stored option; anything but 7, 30 or 90 (also nothing stored) reads as never.
  static VideoExpiryOption currentOption(const platform::UserDefaults& defaults);
  static void setOption(VideoExpiryOption option, platform::UserDefaults& defaults);
};

}  // namespace murmory::sonvelt
