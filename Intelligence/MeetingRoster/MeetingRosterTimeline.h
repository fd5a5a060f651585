#pragma once
// The roster of one meeting: who took part, in which role, who is the user, when people joined,
// left, muted and unmuted, when each was shown speaking, and how much of the meeting the speaking
// indicator could be read; with the name rules and tuning values the roster's readers share.
// Plain values: copied freely, compared member by member, safe between threads.
#include "Intelligence/MeetingRoster/MeetingPlatform.h"
#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/DatabaseManager.h"

namespace murmory::ai {



struct RosterNameNormalizer {
  // Cleaned, folded without case and diacritics, non-alphanumerics as spaces, single-spaced; none
  // when nothing is left. Never fails.
  static std::optional<std::string> nameKey(std::string_view name);
  static bool isPlaceholder(std::string_view name);
  static bool isSamePerson(std::string_view name, std::string_view userName, const MeetingRosterConfiguration&);
};

struct MeetingRosterTimeline {
  enum class Source { accessibility, video };
  enum class Role { host, cohost, organizer, guest, participant };

  struct Participant {
    std::string name;
    Role role = Role::participant;
    bool isSelf = false;
    bool isPhone = false;
    double firstSeen = 0;
    double lastSeen = 0;
    bool operator==(const Participant&) const = default;
  };
  struct Event {
    enum class Kind { join, leave, mute, unmute };
    double time = 0;
    Kind kind = Kind::join;
    std::string name;
    bool operator==(const Event&) const = default;
  };
  struct SpeakingInterval {
    std::string name;
    double start = 0;
    double end = 0;
    double duration() const { return end - start >= 0 ? end - start : 0; }
    bool operator==(const SpeakingInterval&) const = default;
  };

  MeetingPlatform platform = MeetingPlatform::zoom;
  Source source = Source::accessibility;
  std::vector<Participant> participants;
  std::vector<Event> events;
  std::vector<SpeakingInterval> speakingIntervals;
  double coverage = 0;  // 0 to 1
  bool operator==(const MeetingRosterTimeline&) const = default;

  // The stored form: every enumeration as its raw value, lists in order.
  db::DatabaseManager::MeetingRosterRecord databaseRecord() const;
  // None when the record's platform or source is not a known raw value; unknown roles read as
  // participant and events of unknown kinds are dropped.
  static std::optional<MeetingRosterTimeline> fromRecord(const db::DatabaseManager::MeetingRosterRecord& record);
  // A copy with `clean` applied to every participant, event and speaking-interval name; people
  // whose names become the same are merged (earliest first sighting, latest last, the first one's
  // role unless that was the plain participant).
  MeetingRosterTimeline cleaningNames(const std::function<std::string(const std::string&)>& clean) const;
  MeetingRosterTimeline markingSelf(const std::vector<std::string>& names,
                                    const MeetingRosterConfiguration& configuration) const;
  // True when a remote participant has a real name and the roster marks someone speaking.
  bool namesSpeakers() const;
  std::vector<Participant> remoteParticipants() const;
};

std::string_view rawValue(MeetingRosterTimeline::Source source);
std::string_view rawValue(MeetingRosterTimeline::Role role);
std::string_view rawValue(MeetingRosterTimeline::Event::Kind kind);


}  // namespace murmory::ai
