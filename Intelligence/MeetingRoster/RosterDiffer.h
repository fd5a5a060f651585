#pragma once
// Turns a series of looks at a meeting's participant list into one timeline: one person per human
// being under several spellings, joins confirmed over several looks, leaves after a time missing
// from a visible list, mute changes, speaking runs held over short gaps, and the share of the
// recording during which the speaking indicator could be read. A plain value owned by one caller:
// add looks in time order, then finish; finishing changes nothing, so it may be repeated.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {

class RosterDiffer {
 public:
  RosterDiffer(MeetingPlatform platform, MeetingRosterTimeline::Source source,
               MeetingRosterConfiguration configuration);

  void add(const RosterSnapshot& snapshot);
  MeetingRosterTimeline finish(double endTime) const;

  double holdCap() const { return holdCap_; }

 private:
  using Index = std::size_t;
  struct Person {
    std::map<std::string, std::int64_t> spellings;
    std::optional<MeetingRosterTimeline::Role> role;
    bool isSelf = false;
    bool isPhone = false;
    std::optional<double> firstSighting;
    std::optional<double> lastSighting;
    bool present = false;
    bool everJoined = false;
    std::int64_t streak = 0;
    double streakStart = 0;
    std::optional<double> firstMissingVisible;
    std::optional<bool> isMuted;
    std::optional<double> speakingStart;
    double speakingLastSeen = 0;
    // Keys of the spellings, kept beside them so that resolving a name never refolds them.
    std::vector<std::string> spellingKeys;

    std::string canonicalName() const;
  };
  struct PendingEvent {
    double time = 0;
    MeetingRosterTimeline::Event::Kind kind = MeetingRosterTimeline::Event::Kind::join;
    Index person = 0;
  };
  struct Run {
    Index person = 0;
    double start = 0;
    double end = 0;
  };
  struct Span {
    double start = 0;
    double end = 0;
  };
  struct Listed {
    std::string name;
    Index index = 0;
  };
  struct PreviousLook {
    double time = 0;
    bool rosterVisible = false;
    bool speakingVisible = false;
  };
  using Normalized = RosterNameNormalizer::Normalized;
  // Person index to the entry of the look (none for a name shown only as speaking).
  using Sightings = std::map<Index, std::optional<RosterSnapshot::Entry>>;

  std::vector<Index> resolve(const std::vector<Normalized>& names, const std::vector<Listed>& listed);
  std::optional<Index> candidate(const Normalized& name, const std::vector<bool>& excluded) const;
  void record(const Normalized& name, const RosterSnapshot::Entry* entry, Index person);
  void updatePresence(double now, const Sightings& sighted, bool rosterVisible);
  void updateSpeaking(double now, const std::vector<bool>& speaking, bool visible);
  std::optional<Index> personWithKey(const std::string& key) const;
  std::vector<Run> speakingIntervals(std::vector<Run> runs, double endTime) const;
  static double coverage(std::vector<Span> spans, double endTime);

  MeetingPlatform platform_;
  MeetingRosterTimeline::Source source_;
  MeetingRosterConfiguration configuration_;
  double holdCap_;
  std::vector<Person> people_;
  std::vector<PendingEvent> events_;
  std::vector<Run> rawSpeaking_;
  std::optional<PreviousLook> previous_;
  std::vector<Span> coveredSeconds_;
};

}  // namespace murmory::ai
