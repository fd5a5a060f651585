#pragma once
// Turns the meeting roster's speaking intervals and the two tracks' levels into speaker names for
// transcribed speech: whether a span is the user's, which remote participant spoke it, how a word
// stream splits into turns, who spoke each word of the call, and a guard against short switches to
// a name the roster does not bear out. Stateless functions over values, callable from any thread.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Intelligence/Transcription/TranscriptionEngine.h"

namespace murmory::ai {

struct MeetingRosterTimeline;
struct MeetingRosterConfiguration;

struct RosterSpeakerAssignment {
  using Speaker = TranscriptionEngine::Speaker;

  // One level per frame of each track, in dB relative to full scale; frame i covers
  // [i * frameDuration, (i + 1) * frameDuration). Only frames present in both arrays count.
  struct TrackLevels {
    std::vector<float> microphoneDB;
    std::vector<float> systemDB;
    double frameDuration = 0;
    bool operator==(const TrackLevels&) const = default;
  };
  struct TimedWord {
    std::string text;
    double start = 0;
    double end = 0;
    bool operator==(const TimedWord&) const = default;
  };
  struct Turn {
    double start = 0;
    double end = 0;
    std::string text;
    Speaker speaker;
    bool operator==(const Turn&) const = default;
  };
  // The user when the span is theirs, else its remote speaker.
  static Speaker speaker(double start, double end, const MeetingRosterTimeline& timeline,
                         const std::optional<TrackLevels>& levels);
  // custom(name) or unknown; never the user.
  static Speaker remoteSpeaker(double start, double end, const MeetingRosterTimeline& timeline,
                               const std::set<std::string>& selfNames);
  static std::vector<Turn> turns(const std::vector<TimedWord>& words, const MeetingRosterTimeline& timeline,
                                 const std::optional<TrackLevels>& levels);
  // One speaker per word, in order.
  static std::vector<Speaker> remoteWordSpeakers(const std::vector<TimedWord>& words,
                                                 const MeetingRosterTimeline& timeline);
  // Same count and order; unsupported short switches to another remote name become unknown.
  static std::vector<TranscriptionEngine::Segment> guardingShortSwitches(
      const std::vector<TranscriptionEngine::Segment>& segments, const MeetingRosterTimeline& timeline,
      const MeetingRosterConfiguration& configuration);

  // M / (M + S) of the frames' powers over the span; none without frames, in silence, or for a
  // span or frame duration that is not finite (frame numbers are bounded before any conversion).
  static std::optional<double> microphoneShare(double start, double end, const TrackLevels& levels);
  static bool isUser(double start, double end, const MeetingRosterTimeline& timeline,
                     const std::optional<TrackLevels>& levels, const std::set<std::string>& selfNames);
  static std::optional<std::string> loneRemote(const MeetingRosterTimeline& timeline,
                                               const std::set<std::string>& selfNames);
};

}  // namespace murmory::ai
