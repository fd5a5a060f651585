#pragma once
// Tells the user's voice on the microphone track from other people in the same room, and moves the
// room voices' lines off "You" to speakers of their own. Three kinds of evidence decide: how long a
// voice speaks, how close it sounds to the user's profile, and whether the microphone rather than
// the call's echo dominates while it speaks. Pure static functions, callable from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/MeetingRoster/RosterSpeakerAssignment.h"
#include "Intelligence/SpeakerDiarizationEngine.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"
#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"
#include "Intelligence/VoiceProfiles/VoiceProfileMatcher.h"

namespace murmory::ai {

struct MicSpeakerSplitter {
  enum class Reason { oneVoice, selfUnmatched, noLevels, merged, split };
  static std::string_view rawValue(Reason reason);
  static std::optional<Reason> reasonFromRawValue(std::string_view raw);

  struct ClusterReport {
    std::int64_t index = 0;
    double speechSeconds = 0;
    double share = 0;
    float selfClusterSimilarity = 0;
    std::optional<float> selfProfileScore;
    std::optional<double> micDominance;
    bool isSelf = false;
    bool isRoom = false;
    bool operator==(const ClusterReport&) const = default;
  };

  struct Decision {
    Reason reason = Reason::oneVoice;
    std::optional<std::int64_t> selfCluster;
    std::vector<std::int64_t> roomClusters;  // most speech first, then the smaller number
    std::vector<ClusterReport> clusters;     // by index
    bool splits() const { return !roomClusters.empty(); }
    bool operator==(const Decision&) const = default;
  };

  struct Applied {
    std::vector<TranscriptionEngine::Segment> segments;
    std::vector<SpeakerDiarizationEngine::RemoteVoice> roomVoices;
  };

  using DiarizationResult = SpeakerDiarizationEngine::DiarizationResult;
  using TrackLevels = RosterSpeakerAssignment::TrackLevels;

  // A moment counts as the microphone's when it holds at least this share of the level power.
  static constexpr double dominatedShare = 0.7;

  static Decision decide(const DiarizationResult& microphone, const std::optional<TrackLevels>& levels,
                         const std::optional<VoiceProfileMatcher::Profile>& selfProfile, std::string_view modelId,
                         const VoiceProfileConfiguration& configuration);
  // The first speaker number not used by the call's voices, remote lines or voice clusters.
  static std::int64_t firstRoomIndex(const std::vector<TranscriptionEngine::Segment>& segments,
                                     const std::vector<SpeakerDiarizationEngine::RemoteVoice>& callVoices);
  static Applied apply(const Decision& decision, const std::vector<TranscriptionEngine::Segment>& segments,
                       const DiarizationResult& microphone, std::int64_t firstIndex);
  // For recognizers that number the microphone's speakers themselves; one number (or none) per line.
  static std::vector<TranscriptionEngine::Segment> splitByMicrophoneSpeakerNumbers(
      const std::vector<TranscriptionEngine::Segment>& segments,
      const std::vector<std::optional<std::int64_t>>& microphoneSpeakers, const VoiceProfileConfiguration& configuration);
  static std::vector<VoiceLearningSpans::MicSpeech> microphoneSpeech(const DiarizationResult& microphone);
  // Share of the cluster's (-1: the user's) speech time in which the microphone dominates.
  static std::optional<double> micDominance(std::int64_t cluster,
                                            const std::vector<SpeakerDiarizationEngine::DiarizationSegment>& segments,
                                            const TrackLevels& levels);
};

}  // namespace murmory::ai
