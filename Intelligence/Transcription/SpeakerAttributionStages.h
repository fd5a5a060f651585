#pragma once
// The speaker-attribution stages every recognizer path of the transcription engine shares: tracks
// and the call's diarization, the microphone split into the user and people in the room, naming by
// roster and by voice profile, the language-model reconciler and the recording's voice clusters.
// One object serves one transcription: it reads only that transcription's context, so two at once
// never see each other's library, hints or roster. No stage throws (cancellation aside): a missing
// input or a failed step leaves the lines as they were. Blocking; runs on the path's thread.
#include <filesystem>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Intelligence/MeetingRoster/RosterSpeakerAssignment.h"
#include "Intelligence/RAG/LLMSpeakerReconciler.h"
#include "Intelligence/SpeakerDiarizationEngine.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"
#include "Intelligence/VoiceProfiles/VoiceRelabelPlanner.h"

namespace murmory::ai {

class SpeakerAttributionStages {
 public:
  using Segment = TranscriptionEngine::Segment;
  using Speaker = TranscriptionEngine::Speaker;
  using Tracks = AudioTrackExtractor::ExtractedTracks;
  using Diarization = SpeakerDiarizationEngine::DiarizationResult;
  using RemoteVoice = SpeakerDiarizationEngine::RemoteVoice;
  using TrackLevels = RosterSpeakerAssignment::TrackLevels;

  struct MicrophoneSplit {
    std::optional<std::vector<Segment>> segments;  // none: the caller keeps its lines
    std::vector<RemoteVoice> roomVoices;
    std::vector<VoiceLearningSpans::MicSpeech> microphoneSpeech;
  };

  // A word of the recognizer with the speaker it was given.
  struct TaggedWord {
    double start = 0;
    double end = 0;
    std::string text;
    float confidence = 0;
    Speaker speaker;
  };

  SpeakerAttributionStages(TranscriptionEngine& engine, const TranscriptionEngine::TranscriptionContext& context,
                           std::stop_token stop = {});

  // Both or neither; the speaker models are checked before anything is extracted, and tracks
  // whose diarization fails are removed here.
  std::pair<std::optional<Tracks>, std::optional<Diarization>> extractTracksAndRunDiarization(
      const std::filesystem::path& recording, const SpeakerDiarizationEngine::DiarizationOptions& options);
  std::optional<Tracks> extractTracksWithoutDiarization(const std::filesystem::path& recording);
  // Both tracks' levels in 10 ms frames; none when either cannot be read.
  std::optional<TrackLevels> measureLevels(const Tracks& tracks);

  MicrophoneSplit splittingMicrophone(const std::vector<Segment>& lines, const std::optional<Tracks>& tracks,
                                      const std::optional<TrackLevels>& levels, const std::vector<RemoteVoice>& callVoices);
  // For the cloud paths: lines the microphone dominates, or that the roster gives the user, become "You".
  std::vector<Segment> markingUserLines(const std::vector<Segment>& lines, const std::filesystem::path& recording,
                                        const std::optional<MeetingRosterTimeline>& roster);
  std::vector<Segment> namingVoices(const std::vector<Segment>& lines, const std::optional<Diarization>& diarization,
                                    const std::vector<RemoteVoice>& roomVoices);
  std::vector<VoiceRelabelPlanner::Voice> clusterVoices(const std::optional<Diarization>& diarization,
                                                        const std::vector<RemoteVoice>& roomVoices);
  LLMSpeakerReconciler::MeetingContext reconcilerContext(const std::string& title,
                                                         const std::optional<MeetingRosterTimeline>& roster,
                                                         const std::vector<Segment>& lines) const;
  // The reconciler's pass with the engine's language model; the title is the recording's name.
  std::vector<Segment> reconciling(const std::vector<Segment>& lines, const std::filesystem::path& recording,
                                   const std::optional<MeetingRosterTimeline>& roster);

  // --- Pure rules. ---
  static std::vector<Segment> applyMeetingRoster(const std::optional<MeetingRosterTimeline>& roster,
                                                 const std::vector<Segment>& lines, bool namedByAssignment);
  static std::vector<std::string> attendeeHints(const std::vector<std::string>& roster,
                                                const std::vector<std::string>& calendar);
  // The diarization segment overlapping the span most (the first on ties); unknown without one.
  static Speaker identifySpeakerFromDiarization(double start, double end, const Diarization& diarization);
  // The call's segment holding the span's midpoint, else the one overlapping it most; remote(0) without one.
  static Speaker matchRemoteSpeaker(double start, double end, const Diarization& diarization);
  // Runs of one speaker, each cut into sentences.
  static std::vector<Segment> groupWordsBySpeaker(const std::vector<TaggedWord>& words);

 private:
  TranscriptionEngine& engine_;
  const TranscriptionEngine::TranscriptionContext& context_;
  std::stop_token stop_;
};

}  // namespace murmory::ai
