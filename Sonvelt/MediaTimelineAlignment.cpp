#include "Sonvelt/MediaTimelineAlignment.h"

#include <chrono>
#include <cmath>

namespace murmory::sonvelt {

std::string_view MediaTimelineAlignment::rawValue(LeadTimeSource source) {
  switch (source) {
    case LeadTimeSource::hostClock: return "hostClock";
    case LeadTimeSource::wallClock: return "wallClock";
    case LeadTimeSource::none: return "none";
  }
  return "none";
}

std::optional<MediaTimelineAlignment::LeadTimeSource> MediaTimelineAlignment::sourceFromRawValue(std::string_view raw) {
  if (raw == "hostClock") return LeadTimeSource::hostClock;
  if (raw == "wallClock") return LeadTimeSource::wallClock;
  if (raw == "none") return LeadTimeSource::none;
  return std::nullopt;
}

std::optional<double> MediaTimelineAlignment::audioLeadTime(std::optional<platform::MediaTime> audioOrigin,
                                                           std::optional<platform::MediaTime> videoOrigin) {
  // Both origins come from the one host clock, so they share an epoch; exact rational subtraction.
  if (!audioOrigin || !videoOrigin || !audioOrigin->isValid() || !videoOrigin->isValid()) return std::nullopt;
  const platform::MediaTime difference = *videoOrigin - *audioOrigin;
  if (!difference.isValid()) return std::nullopt;
  const double seconds = difference.seconds();
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds < 0 ? 0.0 : seconds;
}

MediaTimelineAlignment::ResolvedLead MediaTimelineAlignment::resolvedAudioLeadTime(
    std::optional<platform::MediaTime> audioOrigin, std::optional<platform::MediaTime> videoOrigin,
    std::optional<platform::Date> audioStart, std::optional<platform::Date> videoStart) {
  if (auto lead = audioLeadTime(audioOrigin, videoOrigin)) return {*lead, LeadTimeSource::hostClock};
  if (audioStart && videoStart) {
    const double interval = std::chrono::duration<double>(*videoStart - *audioStart).count();
    return {std::isfinite(interval) && interval >= 0 ? interval : 0.0, LeadTimeSource::wallClock};
  }
  return {0.0, LeadTimeSource::none};
}

}  // namespace murmory::sonvelt
