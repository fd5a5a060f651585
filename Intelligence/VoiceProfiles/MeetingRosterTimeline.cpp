#include "Intelligence/VoiceProfiles/MeetingRosterTimeline.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Platform/Unicode.h"

namespace murmory::ai {



std::optional<std::string> RosterNameNormalizer::nameKey(std::string_view name) {
  std::u32string folded = platform::unicode::toCodePoints(platform::unicode::foldCaseAndDiacritics(platform::unicode::trim(name)));
  std::u32string out;
  bool pendingSpace = false;
  for (char32_t c : folded) {
    if (platform::unicode::isLetter(c) || platform::unicode::isDigit(c)) {
      if (pendingSpace && !out.empty()) out.push_back(U' ');
      pendingSpace = false;
      out.push_back(c);
    } else {
      pendingSpace = true;
    }
  }
  if (out.empty()) return std::nullopt;
  return platform::unicode::fromCodePoints(out);
}

bool RosterNameNormalizer::isPlaceholder(std::string_view name) {
  static constexpr std::array<std::string_view, 6> placeholders = {
      "unknown user", "unknown participant", "unknown", "anonymous", "participant", "guest"};
  auto key = nameKey(name);
  if (!key) return false;
  return std::find(placeholders.begin(), placeholders.end(), *key) != placeholders.end();
}

bool RosterNameNormalizer::isSamePerson(std::string_view name, std::string_view userName,
                                        const MeetingRosterConfiguration&) {
  auto a = nameKey(name);
  auto b = nameKey(userName);
  return a && b && *a == *b;
}

std::optional<MeetingRosterTimeline> MeetingRosterTimeline::fromRecord(
    const db::DatabaseManager::MeetingRosterRecord& record) {
  auto platform = meetingPlatformFromRawValue(record.platform);
  if (!platform) return std::nullopt;
  MeetingRosterTimeline timeline;
  timeline.platform = *platform;
  for (const auto& p : record.participants) timeline.participants.push_back({p.name, p.isSelf, p.isPhone});
  for (const auto& e : record.events) timeline.events.push_back({e.name});
  for (const auto& s : record.speakingIntervals) timeline.speakingIntervals.push_back({s.name, s.start, s.end});
  return timeline;
}

MeetingRosterTimeline MeetingRosterTimeline::markingSelf(const std::vector<std::string>& names,
                                                         const MeetingRosterConfiguration& configuration) const {
  MeetingRosterTimeline copy = *this;
  for (auto& participant : copy.participants)
    for (const auto& name : names)
      if (RosterNameNormalizer::isSamePerson(participant.name, name, configuration)) participant.isSelf = true;
  return copy;
}

bool MeetingRosterTimeline::namesSpeakers() const {
  bool namedRemote = false;
  for (const auto& participant : participants)
    if (!participant.isSelf && !RosterNameNormalizer::isPlaceholder(participant.name) &&
        RosterNameNormalizer::nameKey(participant.name))
      namedRemote = true;
  bool speaking = false;
  for (const auto& interval : speakingIntervals)
    if (interval.start < interval.end) speaking = true;
  return namedRemote && speaking;
}

std::vector<MeetingRosterTimeline::Participant> MeetingRosterTimeline::remoteParticipants() const {
  std::vector<Participant> out;
  for (const auto& p : participants)
    if (!p.isSelf) out.push_back(p);
  return out;
}


}  // namespace murmory::ai
