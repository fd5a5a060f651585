#pragma once
// What is settled before the model is asked for a meeting's action items: whether the meeting was a
// job interview (where the candidate's talk about past work must not become tasks), and the
// instruction itself, naming the people present so the model can give owners by name. Pure.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

struct MeetingRosterTimeline;

enum class ActionItemMeetingKind { general, interview };

std::string_view rawValue(ActionItemMeetingKind kind);
// None for any text but "general" and "interview".
std::optional<ActionItemMeetingKind> actionItemMeetingKind(std::string_view text);

// The kind from the title and summary (interview words), then the title's role words with one
// interview phrase in the transcript sample, then three or more phrases in the sample. Absent texts
// count as empty.
ActionItemMeetingKind classifyMeetingKind(const std::optional<std::string>& title,
                                          const std::optional<std::string>& summary,
                                          const std::optional<std::string>& transcriptSample);

struct ActionItemPrompt {
  static const std::string baseQuery;
  static const std::string interviewGuidance;
  static constexpr std::string_view noneAnswer = "NONE";
  static constexpr int maxPeopleNames = 12;
  static constexpr int maxPeopleCharacters = 300;

  // baseQuery, then the interview guidance for an interview, then the people line when there is one,
  // each after a blank line.
  static std::string query(const std::vector<std::string>& peopleInMeeting, ActionItemMeetingKind kind);
  // "People in this meeting: A, B." with the names trimmed, first spelling of each kept, at most 12
  // and 300 characters of names; none when no name is left.
  static std::optional<std::string> peopleLine(const std::vector<std::string>& names);
  // The roster's remote participants who did not join by phone, in roster order.
  static std::vector<std::string> peopleNames(const MeetingRosterTimeline* roster);
};

}  // namespace murmory::ai
