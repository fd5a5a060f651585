#include "Sonvelt/MediaTimelineAlignment.h"

#include <chrono>
#include <cmath>

#include "Platform/Logger.h"
#include "Sonvelt/MediaMuxer.h"

namespace murmory::sonvelt {
namespace {
const platform::Logger& logger() {
  static const platform::Logger log("MediaTimelineAlignment");
  return log;
}
}  // namespace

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

AlignmentRecordKeeper::AlignmentRecordKeeper(std::filesystem::path videoURL, Store store)
    : videoURL_(std::move(videoURL)),
      store_(store ? std::move(store) : Store([](double lead, const std::filesystem::path& url) {
        MediaMuxer().storeAlignmentMetadata(lead, url);
      })) {}

std::optional<double> AlignmentRecordKeeper::audioOriginKnown(platform::MediaTime origin) {
  std::lock_guard lock(mutex_);
  audioOrigin_ = origin;
  return storeIfBothKnownLocked();
}

std::optional<double> AlignmentRecordKeeper::videoOriginKnown(platform::MediaTime origin) {
  std::lock_guard lock(mutex_);
  videoOrigin_ = origin;
  return storeIfBothKnownLocked();
}

std::optional<double> AlignmentRecordKeeper::storeIfBothKnownLocked() {
  // Stored once while recording; the stop stores the final value.
  if (stored_) return std::nullopt;
  auto lead = MediaTimelineAlignment::audioLeadTime(audioOrigin_, videoOrigin_);
  if (!lead || !store(*lead)) return std::nullopt;
  stored_ = true;
  return lead;
}

bool AlignmentRecordKeeper::store(double lead) {
  try {
    store_(lead, videoURL_);
    return true;
  } catch (const std::exception& e) {
    logger().error("Could not store the alignment record of {}: {}", videoURL_.filename().string(), platform::failure(e));
    return false;
  }
}

MediaTimelineAlignment::ResolvedLead AlignmentRecordKeeper::finish(std::optional<platform::MediaTime> audioOrigin,
                                                                   std::optional<platform::MediaTime> videoOrigin,
                                                                   std::optional<platform::Date> audioStart,
                                                                   std::optional<platform::Date> videoStart) {
  std::lock_guard lock(mutex_);
  if (audioOrigin) audioOrigin_ = audioOrigin;
  if (videoOrigin) videoOrigin_ = videoOrigin;
  auto resolved = MediaTimelineAlignment::resolvedAudioLeadTime(audioOrigin_, videoOrigin_, audioStart, videoStart);
  // A video that is gone (a start that failed removed it) gets no record.
  std::error_code error;
  if (std::filesystem::exists(videoURL_, error) && store(resolved.lead)) stored_ = true;
  return resolved;
}

}  // namespace murmory::sonvelt
