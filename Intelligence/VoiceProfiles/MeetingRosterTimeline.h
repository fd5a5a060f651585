#pragma once
// The least of the meeting roster's types and name rules that voice learning reads. The roster
// subsystem owns them; when it lands its own, these go and the includes point there.
#include "Intelligence/MeetingRoster/MeetingPlatform.h"
#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/MeetingRoster/RosterSpeakerAssignment.h"
#include <cstdint>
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
  struct Participant {
    std::string name;
    bool isSelf = false;
    bool isPhone = false;
    bool operator==(const Participant&) const = default;
  };
  struct Event {
    std::string name;
    bool operator==(const Event&) const = default;
  };
  struct SpeakingInterval {
    std::string name;
    double start = 0;
    double end = 0;
    bool operator==(const SpeakingInterval&) const = default;
  };

  MeetingPlatform platform = MeetingPlatform::zoom;
  std::vector<Participant> participants;
  std::vector<Event> events;
  std::vector<SpeakingInterval> speakingIntervals;
  bool operator==(const MeetingRosterTimeline&) const = default;

  // None when the record's platform is not one the timeline knows.
  static std::optional<MeetingRosterTimeline> fromRecord(const db::DatabaseManager::MeetingRosterRecord& record);
  MeetingRosterTimeline markingSelf(const std::vector<std::string>& names,
                                    const MeetingRosterConfiguration& configuration) const;
  // True when a remote participant has a real name and the roster marks someone speaking.
  bool namesSpeakers() const;
  std::vector<Participant> remoteParticipants() const;
};


}  // namespace murmory::ai
