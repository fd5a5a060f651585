#include "Sonvelt/VideoExpiryOption.h"

namespace murmory::sonvelt {

std::optional<VideoExpiryOption> videoExpiryOptionFromRawValue(std::int64_t raw) {
  for (VideoExpiryOption option : kAllVideoExpiryOptions) {
    if (static_cast<std::int64_t>(option) == raw) return option;
  }
  return std::nullopt;
}

int rawValue(VideoExpiryOption option) { return static_cast<int>(option); }

std::optional<int> days(VideoExpiryOption option) {
  if (option == VideoExpiryOption::never) return std::nullopt;
  return static_cast<int>(option);
}

std::string_view displayName(VideoExpiryOption option) {
  switch (option) {
    case VideoExpiryOption::never: return "Never";
    case VideoExpiryOption::sevenDays: return "7 days";
    case VideoExpiryOption::thirtyDays: return "30 days";
    case VideoExpiryOption::ninetyDays: return "90 days";
  }
  return "Never";
}

std::optional<platform::Date> expirationDate(VideoExpiryOption option, platform::Date from) {
  const auto d = days(option);
  if (!d) return std::nullopt;
  return from + std::chrono::seconds(static_cast<std::int64_t>(*d) * 86400);
}

bool isExpired(VideoExpiryOption option, platform::Date recordingDate, platform::Date now) {
  const auto expiry = expirationDate(option, recordingDate);
  return expiry && now >= *expiry;
}

VideoExpiryOption VideoExpiryPreferences::currentOption(const platform::UserDefaults& defaults) {
  const std::int64_t stored = defaults.integer(std::string(expiryOptionKey), 0);
  switch (stored) {
    case 7: return VideoExpiryOption::sevenDays;
    case 30: return VideoExpiryOption::thirtyDays;
    case 90: return VideoExpiryOption::ninetyDays;
    default: return VideoExpiryOption::never;
  }
}

void VideoExpiryPreferences::setOption(VideoExpiryOption option, platform::UserDefaults& defaults) {
  defaults.setInteger(std::string(expiryOptionKey), rawValue(option));
}

}  // namespace murmory::sonvelt
