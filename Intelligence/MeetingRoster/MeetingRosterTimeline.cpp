#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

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

namespace {
template <class E, std::size_t N>
std::optional<E> fromRaw(std::string_view raw, const std::array<E, N>& cases) {
  for (E e : cases)
    if (rawValue(e) == raw) return e;
  return std::nullopt;
}
constexpr std::array kSources{MeetingRosterTimeline::Source::accessibility, MeetingRosterTimeline::Source::video};
constexpr std::array kRoles{MeetingRosterTimeline::Role::host, MeetingRosterTimeline::Role::cohost,
                            MeetingRosterTimeline::Role::organizer, MeetingRosterTimeline::Role::guest,
                            MeetingRosterTimeline::Role::participant};
constexpr std::array kKinds{MeetingRosterTimeline::Event::Kind::join, MeetingRosterTimeline::Event::Kind::leave,
                            MeetingRosterTimeline::Event::Kind::mute, MeetingRosterTimeline::Event::Kind::unmute};
}  // namespace

std::string_view rawValue(MeetingRosterTimeline::Source source) {
  return source == MeetingRosterTimeline::Source::video ? "video" : "accessibility";
}

std::string_view rawValue(MeetingRosterTimeline::Role role) {
  switch (role) {
    case MeetingRosterTimeline::Role::host: return "host";
    case MeetingRosterTimeline::Role::cohost: return "cohost";
    case MeetingRosterTimeline::Role::organizer: return "organizer";
    case MeetingRosterTimeline::Role::guest: return "guest";
    case MeetingRosterTimeline::Role::participant: return "participant";
  }
  return "participant";
}

std::string_view rawValue(MeetingRosterTimeline::Event::Kind kind) {
  switch (kind) {
    case MeetingRosterTimeline::Event::Kind::join: return "join";
    case MeetingRosterTimeline::Event::Kind::leave: return "leave";
    case MeetingRosterTimeline::Event::Kind::mute: return "mute";
    case MeetingRosterTimeline::Event::Kind::unmute: return "unmute";
  }
  return "join";
}

db::DatabaseManager::MeetingRosterRecord MeetingRosterTimeline::databaseRecord() const {
  db::DatabaseManager::MeetingRosterRecord record;
  record.platform = std::string(rawValue(platform));
  record.source = std::string(rawValue(source));
  record.coverage = coverage;
  for (const auto& p : participants)
    record.participants.push_back({p.name, std::string(rawValue(p.role)), p.isSelf, p.isPhone, p.firstSeen, p.lastSeen});
  for (const auto& e : events) record.events.push_back({e.time, std::string(rawValue(e.kind)), e.name});
  for (const auto& s : speakingIntervals) record.speakingIntervals.push_back({s.name, s.start, s.end});
  return record;
}

std::optional<MeetingRosterTimeline> MeetingRosterTimeline::fromRecord(
    const db::DatabaseManager::MeetingRosterRecord& record) {
  auto platform = meetingPlatformFromRawValue(record.platform);
  auto source = fromRaw(record.source, kSources);
  if (!platform || !source) return std::nullopt;
  MeetingRosterTimeline timeline;
  timeline.platform = *platform;
  timeline.source = *source;
  timeline.coverage = record.coverage;
  for (const auto& p : record.participants)
    timeline.participants.push_back({p.name, fromRaw(p.role, kRoles).value_or(Role::participant), p.isSelf, p.isPhone,
                                     p.firstSeen, p.lastSeen});
  for (const auto& e : record.events)
    if (auto kind = fromRaw(e.kind, kKinds)) timeline.events.push_back({e.time, *kind, e.name});
  for (const auto& s : record.speakingIntervals) timeline.speakingIntervals.push_back({s.name, s.start, s.end});
  return timeline;
}

MeetingRosterTimeline MeetingRosterTimeline::cleaningNames(
    const std::function<std::string(const std::string&)>& clean) const {
  MeetingRosterTimeline copy = *this;
  copy.participants.clear();
  for (const auto& p : participants) {
    Participant cleaned = p;
    cleaned.name = clean(p.name);
    auto same = std::find_if(copy.participants.begin(), copy.participants.end(),
                             [&](const Participant& q) { return q.name == cleaned.name; });
    if (same == copy.participants.end()) {
      copy.participants.push_back(cleaned);
      continue;
    }
    same->firstSeen = std::min(same->firstSeen, cleaned.firstSeen);
    same->lastSeen = std::max(same->lastSeen, cleaned.lastSeen);
    if (same->role == Role::participant) same->role = cleaned.role;
    same->isSelf = same->isSelf || cleaned.isSelf;
    same->isPhone = same->isPhone || cleaned.isPhone;
  }
  for (auto& e : copy.events) e.name = clean(e.name);
  for (auto& s : copy.speakingIntervals) s.name = clean(s.name);
  return copy;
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
