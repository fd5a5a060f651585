#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "Platform/Unicode.h"

namespace murmory::ai {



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
    if (cleaned.name.empty()) continue;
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
  copy.events.clear();
  for (auto e : events) {
    e.name = clean(e.name);
    if (!e.name.empty()) copy.events.push_back(std::move(e));
  }
  copy.speakingIntervals.clear();
  for (auto s : speakingIntervals) {
    s.name = clean(s.name);
    if (!s.name.empty()) copy.speakingIntervals.push_back(std::move(s));
  }
  return copy;
}

namespace {
bool isYou(std::string_view name) { return platform::unicode::foldCase(name) == "you"; }

bool matchesAny(const std::string& name, const std::vector<std::string>& names,
                const MeetingRosterConfiguration& configuration) {
  for (const auto& candidate : names)
    if (RosterNameNormalizer::isSamePerson(name, candidate, configuration)) return true;
  return false;
}
}  // namespace

MeetingRosterTimeline MeetingRosterTimeline::foldingYouIntoSelf(const std::vector<std::string>& names,
                                                                const MeetingRosterConfiguration& configuration) const {
  if (std::none_of(participants.begin(), participants.end(), [](const Participant& p) { return isYou(p.name); }))
    return *this;
  std::vector<const Participant*> others;
  for (const auto& p : participants)
    if (!isYou(p.name)) others.push_back(&p);
  std::optional<std::string> target;
  for (const auto* p : others)
    if (p->isSelf) {
      target = p->name;
      break;
    }
  if (!target) {
    std::vector<const Participant*> matching;
    for (const auto* p : others)
      if (matchesAny(p->name, names, configuration)) matching.push_back(p);
    if (matching.size() != 1) return *this;
    target = matching.front()->name;
  }
  auto folded = cleaningNames([&](const std::string& name) { return isYou(name) ? *target : name; });
  for (auto& p : folded.participants)
    if (p.name == *target) {
      p.isSelf = true;
      break;
    }
  return folded;
}

MeetingRosterTimeline MeetingRosterTimeline::markingSelf(const std::vector<std::string>& names,
                                                         const MeetingRosterConfiguration& configuration) const {
  auto folded = foldingYouIntoSelf(names, configuration);
  if (folded != *this) return folded.markingSelf(names, configuration);
  auto self = selfName();
  if (self && *self == "You") {
    auto first = std::find_if(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
    if (first == names.end()) return *this;
    for (const auto& p : participants)
      if (matchesAny(p.name, names, configuration)) return *this;
    return renaming("You", *first);
  }
  if (self) return *this;
  std::vector<std::size_t> matching;
  for (std::size_t i = 0; i < participants.size(); ++i)
    if (matchesAny(participants[i].name, names, configuration)) matching.push_back(i);
  if (matching.size() != 1) return *this;
  auto copy = *this;
  copy.participants[matching.front()].isSelf = true;
  return copy;
}

MeetingRosterTimeline MeetingRosterTimeline::renaming(const std::string& from, const std::string& to) const {
  auto copy = *this;
  for (auto& p : copy.participants)
    if (p.name == from) p.name = to;
  for (auto& e : copy.events)
    if (e.name == from) e.name = to;
  for (auto& s : copy.speakingIntervals)
    if (s.name == from) s.name = to;
  return copy;
}

MeetingRosterTimeline MeetingRosterTimeline::shifted(double offset) const {
  auto move = [offset](double t) { return std::max(0.0, t + offset); };
  auto copy = *this;
  for (auto& p : copy.participants) {
    p.firstSeen = move(p.firstSeen);
    p.lastSeen = move(p.lastSeen);
  }
  for (auto& e : copy.events) e.time = move(e.time);
  for (auto& s : copy.speakingIntervals) {
    s.start = move(s.start);
    s.end = move(s.end);
  }
  return copy;
}

std::optional<std::string> MeetingRosterTimeline::selfName() const {
  for (const auto& p : participants)
    if (p.isSelf) return p.name;
  return std::nullopt;
}

std::map<std::string, double> MeetingRosterTimeline::talkTime() const {
  std::map<std::string, double> total;
  for (const auto& s : speakingIntervals) total[s.name] += s.duration();
  return total;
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


std::optional<MeetingRosterTimeline> meetingRosterTimeline(db::DatabaseManager& database, std::int64_t recordingId) {
  auto record = database.meetingRoster(recordingId);
  if (!record) return std::nullopt;
  return MeetingRosterTimeline::fromRecord(*record);
}

bool saveMeetingRoster(db::DatabaseManager& database, std::int64_t recordingId, const MeetingRosterTimeline& timeline) {
  return database.saveMeetingRoster(recordingId, timeline.databaseRecord(), true);
}

}  // namespace murmory::ai
