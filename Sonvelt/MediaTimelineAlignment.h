#pragma once
// Turns the capture origins of a stopped recording into the audio lead time: the seconds by which
// the audio file's time zero precedes the video file's. Stateless; callable from any thread.
#include <filesystem>
#include <functional>
#include <mutex>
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

// Keeps one recording's alignment record (the muxer's record on the window video) while the
// recording runs. It is stored as soon as both host-clock origins are known, so a process killed
// mid-recording leaves a video that launch recovery can still mux, and stored again at stop from
// the final origins. A failed store is logged, never thrown: a recording goes on without it.
// Thread-safe.
class AlignmentRecordKeeper {
 public:
  using Store = std::function<void(double audioLeadTime, const std::filesystem::path& videoURL)>;
  // `store` defaults to MediaMuxer::storeAlignmentMetadata.
  explicit AlignmentRecordKeeper(std::filesystem::path videoURL, Store store = {});

  // Each returns the lead stored once both origins are known (at the second call), none before
  // or when the store failed.
  std::optional<double> audioOriginKnown(platform::MediaTime origin);
  std::optional<double> videoOriginKnown(platform::MediaTime origin);

  // At stop: the final origins (start dates where they are missing) resolved and stored. Returns
  // the lead resolved, whether or not the store succeeded.
  MediaTimelineAlignment::ResolvedLead finish(std::optional<platform::MediaTime> audioOrigin,
                                              std::optional<platform::MediaTime> videoOrigin,
                                              std::optional<platform::Date> audioStart,
                                              std::optional<platform::Date> videoStart);

 private:
  std::optional<double> storeIfBothKnownLocked();
  bool store(double lead);

  const std::filesystem::path videoURL_;
  const Store store_;
  std::mutex mutex_;
  std::optional<platform::MediaTime> audioOrigin_;
  std::optional<platform::MediaTime> videoOrigin_;
  bool stored_ = false;
};

}  // namespace murmory::sonvelt
