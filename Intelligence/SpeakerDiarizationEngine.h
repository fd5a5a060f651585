#pragma once
// What diarization hands on: timed segments with a speaker label, one unit-length voice per remote
// speaker, and the options a diarization runs with. Plain values; the two static rules are pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

class SpeakerDiarizationEngine {
 public:
  struct DiarizationOptions {
    double clusteringThreshold = 0.7;
    double minDurationOn = 0.5;
    double minDurationOff = 0.3;
    std::optional<std::int64_t> expectedSpeakerCount;
    std::int64_t maxSpeakers = 6;
    float vadThreshold = 0.7f;

    static const DiarizationOptions defaultPreset;
    static const DiarizationOptions meetings;
    static const DiarizationOptions oneOnOne;
    static const DiarizationOptions largeMeeting;
    bool operator==(const DiarizationOptions&) const = default;
  };

  struct DiarizationSegment {
    double start = 0;
    double end = 0;
    std::string speakerLabel;  // "USER" for the user's microphone speech
    bool isUser = false;
    float confidence = 1.0f;

    // -1 for the user's speech, else the number the label ends with.
    std::int64_t speakerIndex() const { return isUser ? -1 : speakerIndex(speakerLabel); }
    // The number of the label's trailing ASCII digits; without them (or when they overflow), a
    // stable hash of the label in -99...99, the same for the same label within one run.
    static std::int64_t speakerIndex(std::string_view label);
    bool operator==(const DiarizationSegment&) const = default;
  };

  struct RemoteVoice {
    std::int64_t speakerIndex = 0;
    std::vector<float> centroid;  // unit length
    double speechSeconds = 0;
    bool operator==(const RemoteVoice&) const = default;
  };

  struct DiarizationResult {
    std::vector<DiarizationSegment> segments;
    std::int64_t remoteSpeakerCount = 0;
    double processingTime = 0;
    std::vector<RemoteVoice> remoteVoices;
    bool operator==(const DiarizationResult&) const = default;
  };

  // The diarizer's voice per label, in its own order.
  using SpeakerDatabase = std::vector<std::pair<std::string, std::vector<float>>>;

  // One unit-length voice per label with a usable vector (non-empty, finite, non-zero), with the
  // seconds of that label's number's remote segments; sorted by speaker number, stable.
  static std::vector<RemoteVoice> remoteVoices(const std::optional<SpeakerDatabase>& speakerDatabase,
                                               const std::vector<DiarizationSegment>& segments);
};

enum class DiarizationErrorCode { modelLoadFailed, processingFailed, audioLoadFailed };

// The description is the case's prefix followed by the text it carries.
class DiarizationError : public platform::TypedError<DiarizationErrorCode> {
 public:
  DiarizationError(DiarizationErrorCode code, std::string_view text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace murmory::ai
