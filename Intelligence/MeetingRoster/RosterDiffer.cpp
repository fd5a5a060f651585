#include "Intelligence/MeetingRoster/RosterDiffer.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "Platform/Unicode.h"

namespace murmory::ai {

using Role = MeetingRosterTimeline::Role;
using Kind = MeetingRosterTimeline::Event::Kind;

namespace {

bool isTruncated(std::string_view spelling) {
  // Only spaces and tabs are trimmed here.
  auto end = spelling.find_last_not_of(" \t");
  if (end == std::string_view::npos) return false;
  auto trimmed = spelling.substr(0, end + 1);
  return trimmed.ends_with("\u2026") || trimmed.ends_with("...");
}

}  // namespace

RosterDiffer::RosterDiffer(MeetingPlatform platform, MeetingRosterTimeline::Source source,
                           MeetingRosterConfiguration configuration)
    : platform_(platform),
      source_(source),
      configuration_(configuration),
      holdCap_(source == MeetingRosterTimeline::Source::accessibility ? 2 * configuration.axSpeakingPollInterval
                                                                      : 2 * configuration.videoSampleInterval) {}

std::string RosterDiffer::Person::canonicalName() const {
  const std::string* best = nullptr;
  std::int64_t bestCount = 0;
  std::size_t bestLength = 0;
  for (const auto& [spelling, count] : spellings) {
    const std::size_t length = platform::unicode::characterCount(spelling);
    if (!best) {
      best = &spelling;
      bestCount = count;
      bestLength = length;
      continue;
    }
    // Is `spelling` above `*best`? The first rule that tells them apart decides.
    bool above = false;
    const bool truncated = isTruncated(spelling), bestTruncated = isTruncated(*best);
    const bool you = spelling == "You", bestYou = *best == "You";
    if (truncated != bestTruncated)
      above = !truncated;
    else if (you != bestYou)
      above = !you;
    else if (length != bestLength)
      above = length > bestLength;
    else if (count != bestCount)
      above = count > bestCount;
    else
      above = spelling < *best;
    if (above) {
      best = &spelling;
      bestCount = count;
      bestLength = length;
    }
  }
  return best ? *best : std::string();
}

std::optional<RosterDiffer::Index> RosterDiffer::personWithKey(const std::string& key) const {
  for (Index i = 0; i < people_.size(); ++i)
    if (std::find(people_[i].spellingKeys.begin(), people_[i].spellingKeys.end(), key) != people_[i].spellingKeys.end())
      return i;
  return std::nullopt;
}

std::optional<RosterDiffer::Index> RosterDiffer::candidate(const Normalized& name,
                                                           const std::vector<bool>& excluded) const {
  auto inPool = [&](Index i) { return i >= excluded.size() || !excluded[i]; };
  if (name.isSelf) {
    std::optional<Index> self;
    std::size_t count = 0;
    for (Index i = 0; i < people_.size(); ++i)
      if (inPool(i) && people_[i].isSelf) {
        self = i;
        ++count;
      }
    if (count == 1) return self;
  }
  std::optional<Index> match;
  std::size_t count = 0;
  for (Index i = 0; i < people_.size(); ++i) {
    if (!inPool(i)) continue;
    if (RosterNameNormalizer::isSamePerson(name.name, people_[i].canonicalName(), configuration_)) {
      match = i;
      if (++count > 1) return std::nullopt;
    }
  }
  return count == 1 ? match : std::nullopt;
}

std::vector<RosterDiffer::Index> RosterDiffer::resolve(const std::vector<Normalized>& names,
                                                       const std::vector<Listed>& listed) {
  std::vector<std::optional<Index>> result(names.size());
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const auto& name : names) keys.push_back(RosterNameNormalizer::foldedKey(name.name));

  if (!listed.empty()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (personWithKey(keys[i])) continue;
      std::set<Index> matching;
      for (const auto& pair : listed)
        if (RosterNameNormalizer::isSamePerson(names[i].name, pair.name, configuration_)) matching.insert(pair.index);
      if (matching.size() == 1) result[i] = *matching.begin();
    }
  }

  std::vector<bool> used(people_.size(), false);
  auto use = [&](Index i) {
    if (used.size() <= i) used.resize(i + 1, false);
    used[i] = true;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (result[i]) continue;
    if (auto person = personWithKey(keys[i])) {
      result[i] = person;
      use(*person);
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (result[i]) continue;
    std::optional<Index> earlier;
    for (std::size_t j = 0; j < i; ++j)
      if (keys[j] == keys[i]) {
        earlier = result[j];
        break;
      }
    if (earlier) {
      result[i] = earlier;
      continue;
    }
    auto person = candidate(names[i], used);
    if (!person) {
      people_.emplace_back();
      person = people_.size() - 1;
    }
    result[i] = person;
    use(*person);
  }
  std::vector<Index> out;
  out.reserve(result.size());
  for (auto& r : result) out.push_back(*r);
  return out;
}

void RosterDiffer::record(const Normalized& name, const RosterSnapshot::Entry* entry, Index index) {
  Person& p = people_[index];
  auto found = p.spellings.find(name.name);
  if (entry || p.spellings.empty() || found != p.spellings.end()) {
    if (found == p.spellings.end()) {
      found = p.spellings.emplace(name.name, 0).first;
      p.spellingKeys.push_back(RosterNameNormalizer::foldedKey(name.name));
    }
    ++found->second;
  }
  std::optional<Role> role = entry && entry->role ? entry->role : name.role;
  if (role) {
    if (*role != Role::participant || !p.role) p.role = role;
  }
  if (name.isSelf || (entry && entry->isSelf)) p.isSelf = true;
  if (name.isPhone || (entry && entry->isPhone)) p.isPhone = true;
}

void RosterDiffer::updatePresence(double now, const Sightings& sighted, bool rosterVisible) {
  for (Index i = 0; i < people_.size(); ++i) {
    Person& p = people_[i];
    auto seen = sighted.find(i);
    if (seen != sighted.end()) {
      if (!p.firstSighting) p.firstSighting = now;
      p.lastSighting = now;
      p.firstMissingVisible.reset();
      if (!p.present) {
        if (p.streak == 0) p.streakStart = now;
        ++p.streak;
        if (p.streak >= configuration_.joinConfirmSamples) {
          p.present = true;
          p.everJoined = true;
          p.streak = 0;
          events_.push_back({p.streakStart, Kind::join, i});
        }
      }
      const auto& entry = seen->second;
      if (entry && entry->isMuted) {
        if (p.present && p.isMuted && *p.isMuted != *entry->isMuted)
          events_.push_back({now, *entry->isMuted ? Kind::mute : Kind::unmute, i});
        p.isMuted = entry->isMuted;
      }
      continue;
    }
    if (!rosterVisible) continue;
    if (!p.present) {
      p.streak = 0;
    } else if (!p.firstMissingVisible) {
      p.firstMissingVisible = now;
    } else if (now - *p.firstMissingVisible >= configuration_.leaveAfterMissing) {
      p.present = false;
      events_.push_back({*p.firstMissingVisible, Kind::leave, i});
      p.firstMissingVisible.reset();
      p.isMuted.reset();
    }
  }
}

void RosterDiffer::updateSpeaking(double now, const std::vector<bool>& speaking, bool visible) {
  for (Index i = 0; i < people_.size(); ++i) {
    Person& p = people_[i];
    const bool shown = visible && i < speaking.size() && speaking[i];
    if (p.speakingStart) {
      if (shown && p.speakingLastSeen + holdCap_ >= now) {
        p.speakingLastSeen = now;
        continue;
      }
      rawSpeaking_.push_back({i, *p.speakingStart, std::min(p.speakingLastSeen + holdCap_, now)});
      p.speakingStart.reset();
    }
    if (shown) {
      p.speakingStart = now;
      p.speakingLastSeen = now;
    }
  }
}

void RosterDiffer::add(const RosterSnapshot& snapshot) {
  const double now = snapshot.time;
  if (previous_ && previous_->speakingVisible)
    coveredSeconds_.push_back({previous_->time, std::min(now, previous_->time + holdCap_)});

  std::vector<Normalized> listedNames;
  std::vector<const RosterSnapshot::Entry*> listedEntries;
  for (const auto& entry : snapshot.entries) {
    auto normalized = RosterNameNormalizer::normalize(entry.rawName, true);
    if (!normalized) continue;
    if (entry.isSelf) normalized->isSelf = true;
    listedNames.push_back(std::move(*normalized));
    listedEntries.push_back(&entry);
  }
  std::vector<Normalized> speakingNames;
  for (const auto& raw : snapshot.speakingRawNames)
    if (auto normalized = RosterNameNormalizer::normalize(raw, true)) speakingNames.push_back(std::move(*normalized));

  const auto listedPeople = resolve(listedNames, {});
  std::vector<Listed> listed;
  listed.reserve(listedNames.size());
  for (std::size_t i = 0; i < listedNames.size(); ++i) listed.push_back({listedNames[i].name, listedPeople[i]});
  const auto speakingPeople = resolve(speakingNames, listed);

  Sightings sighted;
  std::vector<bool> speaking(people_.size(), false);
  for (std::size_t i = 0; i < listedNames.size(); ++i) {
    record(listedNames[i], listedEntries[i], listedPeople[i]);
    sighted[listedPeople[i]] = *listedEntries[i];
  }
  for (std::size_t i = 0; i < speakingNames.size(); ++i) {
    record(speakingNames[i], nullptr, speakingPeople[i]);
    sighted.try_emplace(speakingPeople[i], std::nullopt);
    if (snapshot.speakingVisible) speaking[speakingPeople[i]] = true;
  }
  updatePresence(now, sighted, snapshot.rosterVisible);
  updateSpeaking(now, speaking, snapshot.speakingVisible);
  previous_ = PreviousLook{now, snapshot.rosterVisible, snapshot.speakingVisible};
}

std::vector<RosterDiffer::Run> RosterDiffer::speakingIntervals(std::vector<Run> runs, double endTime) const {
  std::map<Index, std::vector<Run>> byPerson;
  for (const auto& run : runs) byPerson[run.person].push_back(run);
  std::vector<Run> out;
  for (auto& [person, list] : byPerson) {
    std::stable_sort(list.begin(), list.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
    std::vector<Run> merged;
    for (auto run : list) {
      run.start = std::max(run.start, 0.0);
      run.end = std::min(run.end, endTime);
      if (!(run.start < run.end)) continue;
      if (!merged.empty() && run.start - merged.back().end <= configuration_.speakingGapClose) {
        merged.back().end = std::max(merged.back().end, run.end);
      } else {
        merged.push_back(run);
      }
    }
    for (const auto& interval : merged)
      if (interval.end - interval.start >= configuration_.speakingMinDuration) out.push_back(interval);
  }
  return out;
}

double RosterDiffer::coverage(std::vector<Span> spans, double endTime) {
  if (!(endTime > 0)) return 0;
  std::vector<Span> cut;
  for (auto span : spans) {
    span.start = std::max(span.start, 0.0);
    span.end = std::min(span.end, endTime);
    if (span.start < span.end) cut.push_back(span);
  }
  std::sort(cut.begin(), cut.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  double covered = 0;
  std::optional<Span> current;
  for (const auto& span : cut) {
    if (current && span.start <= current->end) {
      current->end = std::max(current->end, span.end);
      continue;
    }
    if (current) covered += current->end - current->start;
    current = span;
  }
  if (current) covered += current->end - current->start;
  const double share = covered / endTime;
  if (std::isnan(share)) return 0;
  return std::clamp(share, 0.0, 1.0);
}

MeetingRosterTimeline RosterDiffer::finish(double endTime) const {
  auto covered = coveredSeconds_;
  if (previous_ && previous_->speakingVisible)
    covered.push_back({previous_->time, std::min(previous_->time + holdCap_, endTime)});
  auto runs = rawSpeaking_;
  for (Index i = 0; i < people_.size(); ++i)
    if (people_[i].speakingStart)
      runs.push_back({i, *people_[i].speakingStart, std::min(people_[i].speakingLastSeen + holdCap_, endTime)});

  std::vector<std::string> names;
  names.reserve(people_.size());
  for (const auto& person : people_) names.push_back(person.canonicalName());

  const auto intervals = speakingIntervals(std::move(runs), endTime);
  std::vector<bool> speaks(people_.size(), false);
  for (const auto& interval : intervals) speaks[interval.person] = true;

  MeetingRosterTimeline timeline;
  timeline.platform = platform_;
  timeline.source = source_;
  const double end = std::max(endTime, 0.0);
  for (Index i = 0; i < people_.size(); ++i) {
    const Person& p = people_[i];
    if (!(p.everJoined || speaks[i]) || !p.firstSighting) continue;
    const double first = std::max(*p.firstSighting, 0.0);
    const double last = std::min(std::max(p.lastSighting.value_or(*p.firstSighting), 0.0), end);
    timeline.participants.push_back({names[i], p.role.value_or(Role::participant), p.isSelf, p.isPhone, first, last});
  }
  std::stable_sort(timeline.participants.begin(), timeline.participants.end(), [](const auto& a, const auto& b) {
    if (a.firstSeen != b.firstSeen) return a.firstSeen < b.firstSeen;
    return a.name < b.name;
  });

  auto events = events_;
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  for (const auto& event : events) timeline.events.push_back({event.time, event.kind, names[event.person]});

  for (const auto& interval : intervals)
    timeline.speakingIntervals.push_back({names[interval.person], interval.start, interval.end});
  std::stable_sort(timeline.speakingIntervals.begin(), timeline.speakingIntervals.end(),
                   [](const auto& a, const auto& b) {
                     if (a.start != b.start) return a.start < b.start;
                     return a.name < b.name;
                   });
  timeline.coverage = coverage(std::move(covered), endTime);
  return timeline;
}

}  // namespace murmory::ai
