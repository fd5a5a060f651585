#pragma once
// Turns the capture origins of a stopped recording into the audio lead time: the seconds by which
// the audio file's time zero precedes the video file's. Stateless; callable from any thread.
#include <optional>
#include <string_view>

#include "Platform/TimeUtil.h"

namespace murmory::sonvelt {

struct MediaTimelineAlignment {
  MediaTimelineAlignment() = delete;

  enum class LeadTimeSource { hostClock, wallClock, none };
  static std::string_view rawValue(LeadTimeSource source);
  static std::optional<LeadTimeSource> sourceFromRawValue(std::string_view raw);

  struct ResolvedLead {
    double lead = 0;  // finite, >= 0
    LeadTimeSource source = LeadTimeSource::none;
    bool operator==(const ResolvedLead&) const = default;
  };

  // Host-clock origins when both are usable, else the wall-clock start dates, else 0 with none.
  // A video that started first gives 0.
  static ResolvedLead resolvedAudioLeadTime(std::optional<platform::MediaTime> audioOrigin,
                                            std::optional<platform::MediaTime> videoOrigin,
                                            std::optional<platform::Date> audioStart,
                                            std::optional<platform::Date> videoStart);
  // The host-clock rule alone; none where it does not apply.
  static std::optional<double> audioLeadTime(std::optional<platform::MediaTime> audioOrigin,
                                             std::optional<platform::MediaTime> videoOrigin);
};

}  // namespace murmory::sonvelt
