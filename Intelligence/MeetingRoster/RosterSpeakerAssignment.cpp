#include "Intelligence/MeetingRoster/RosterSpeakerAssignment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {

using Speaker = TranscriptionEngine::Speaker;
using Segment = TranscriptionEngine::Segment;
using Interval = MeetingRosterTimeline::SpeakingInterval;
using Word = RosterSpeakerAssignment::TimedWord;

namespace {

constexpr double userShare = 0.7;
constexpr double notUserShare = 1 - 0.7;
constexpr double fallbackUserShare = 0.5;
constexpr double leastSpan = 0.05;
constexpr double widening = 0.5;
constexpr double followingReach = 2.0;
constexpr double nearTie = 1.0;
constexpr double userRunMinimum = 0.3;
constexpr double namedPartMinimum = 0.8;
constexpr double wordGroupGap = 1.0;

std::map<std::string, double> overlaps(double start, double end, const std::vector<Interval>& intervals) {
  std::map<std::string, double> result;
  for (const auto& interval : intervals) {
    const double overlap = std::min(interval.end, end) - std::max(interval.start, start);
    if (overlap > 0) result[interval.name] += overlap;
  }
  return result;
}

std::set<std::string> selfNamesOf(const MeetingRosterTimeline& timeline) {
  std::set<std::string> names;
  for (const auto& participant : timeline.participants)
    if (participant.isSelf) names.insert(participant.name);
  return names;
}

std::vector<Interval> remoteIntervalsOf(const MeetingRosterTimeline& timeline, const std::set<std::string>& selfNames,
                                        bool positiveOnly) {
  std::vector<Interval> intervals;
  for (const auto& interval : timeline.speakingIntervals)
    if (!selfNames.contains(interval.name) && (!positiveOnly || interval.start < interval.end))
      intervals.push_back(interval);
  return intervals;
}

template <class Key>
struct Run {
  Key key;
  std::vector<Word> words;
  std::string text() const {
    std::string out;
    for (const auto& word : words) out += word.text;
    return out;
  }
  double start() const { return words.empty() ? 0 : words.front().start; }
  double end() const { return words.empty() ? 0 : words.back().end; }
};

template <class Key>
std::vector<Run<Key>> joined(std::vector<Run<Key>> runs) {
  std::vector<Run<Key>> out;
  for (auto& run : runs) {
    if (!out.empty() && out.back().key == run.key) {
      auto& words = out.back().words;
      words.insert(words.end(), run.words.begin(), run.words.end());
    } else {
      out.push_back(std::move(run));
    }
  }
  return out;
}

template <class Key>
std::vector<Run<Key>> folded(std::vector<Run<Key>> runs, double minimum) {
  while (runs.size() >= 2) {
    auto isShort = [&](const Run<Key>& run) {
      return run.words.empty() ? minimum > 0 : run.words.back().end - run.words.front().start < minimum;
    };
    const auto shortRun = std::find_if(runs.begin(), runs.end(), isShort);
    if (shortRun == runs.end()) break;
    const auto index = static_cast<std::size_t>(shortRun - runs.begin());
    if (index == 0) {
      auto& next = runs[1].words;
      next.insert(next.begin(), runs[0].words.begin(), runs[0].words.end());
    } else {
      auto& previous = runs[index - 1].words;
      previous.insert(previous.end(), runs[index].words.begin(), runs[index].words.end());
    }
    runs.erase(runs.begin() + static_cast<std::ptrdiff_t>(index));
    runs = joined(std::move(runs));
  }
  return runs;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimmedHorizontally(const std::string& text) {
  std::size_t first = 0, last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

std::vector<std::pair<Run<std::optional<std::string>>, Speaker>> namedRemoteParts(
    const std::vector<Word>& words, const MeetingRosterTimeline& timeline, const std::set<std::string>& selfNames,
    const std::vector<Interval>& remoteIntervals) {
  using NamedRun = Run<std::optional<std::string>>;
  std::vector<std::pair<NamedRun, Speaker>> parts;
  if (words.empty()) return parts;
  const Speaker whole =
      RosterSpeakerAssignment::remoteSpeaker(words.front().start, words.back().end, timeline, selfNames);
  std::vector<NamedRun> runs;
  for (const auto& word : words) {
    std::optional<std::pair<std::string, double>> best;
    for (const auto& [name, seconds] : overlaps(word.start - widening, word.end + widening, remoteIntervals))
      if (!best || seconds > best->second) best = {name, seconds};
    runs.push_back({best ? std::optional<std::string>(best->first) : std::nullopt, {word}});
  }
  runs = folded(joined(std::move(runs)), namedPartMinimum);
  const bool single = runs.size() == 1;
  for (auto& run : runs) {
    Speaker speaker = whole;
    if (!single && run.key) {
      const auto own = RosterSpeakerAssignment::remoteSpeaker(run.start(), run.end(), timeline, selfNames);
      if (own == Speaker::custom(*run.key)) speaker = own;
    }
    parts.emplace_back(std::move(run), speaker);
  }
  return parts;
}

}  // namespace

std::optional<double> RosterSpeakerAssignment::microphoneShare(double start, double end, const TrackLevels& levels) {
  if (!(levels.frameDuration > 0) || !std::isfinite(levels.frameDuration)) return std::nullopt;
  if (!std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
  const std::size_t n = std::min(levels.microphoneDB.size(), levels.systemDB.size());
  // Frame numbers come from outside doubles: bound them as doubles before any integer conversion.
  double first = std::trunc(start / levels.frameDuration);
  double last = std::ceil(end / levels.frameDuration);
  if (std::isnan(first) || std::isnan(last)) return std::nullopt;
  first = std::max(first, 0.0);
  last = std::min(last, static_cast<double>(n));
  if (!(last > first)) return std::nullopt;
  const auto a = static_cast<std::size_t>(first), b = static_cast<std::size_t>(last);
  double m = 0, s = 0;
  for (std::size_t i = a; i < b; ++i) {
    m += std::pow(10.0, static_cast<double>(levels.microphoneDB[i]) / 10.0);
    s += std::pow(10.0, static_cast<double>(levels.systemDB[i]) / 10.0);
  }
  if (!(m + s > static_cast<double>(b - a) * 1e-9)) return std::nullopt;
  return m / (m + s);
}

bool RosterSpeakerAssignment::isUser(double start, double end, const MeetingRosterTimeline& timeline,
                                     const std::optional<TrackLevels>& levels, const std::set<std::string>& selfNames) {
  const auto share = levels ? microphoneShare(start, end, *levels) : std::nullopt;
  if (share) {
    if (*share >= userShare) return true;
    if (*share <= notUserShare) return false;
  }
  double selfSeconds = 0, otherSeconds = 0;
  for (const auto& [name, seconds] : overlaps(start, end, timeline.speakingIntervals))
    (selfNames.contains(name) ? selfSeconds : otherSeconds) += seconds;
  if (selfSeconds > 0 || otherSeconds > 0) return otherSeconds <= selfSeconds;
  return share && *share >= fallbackUserShare;
}

std::optional<std::string> RosterSpeakerAssignment::loneRemote(const MeetingRosterTimeline& timeline,
                                                               const std::set<std::string>& selfNames) {
  std::vector<std::string> remote;
  for (const auto& participant : timeline.remoteParticipants())
    if (!selfNames.contains(participant.name)) remote.push_back(participant.name);
  if (remote.size() != 1 || RosterNameNormalizer::isPlaceholder(remote.front())) return std::nullopt;
  return remote.front();
}

Speaker RosterSpeakerAssignment::speaker(double start, double end, const MeetingRosterTimeline& timeline,
                                         const std::optional<TrackLevels>& levels) {
  const auto selfNames = selfNamesOf(timeline);
  if (isUser(start, end, timeline, levels, selfNames)) return Speaker::user();
  return remoteSpeaker(start, end, timeline, selfNames);
}

Speaker RosterSpeakerAssignment::remoteSpeaker(double start, double end, const MeetingRosterTimeline& timeline,
                                               const std::set<std::string>& selfNames) {
  const auto remote = remoteIntervalsOf(timeline, selfNames, true);
  const double span = std::max(end - start, leastSpan);
  const auto lone = loneRemote(timeline, selfNames);
  const auto byName = overlaps(start - widening, end + widening, remote);
  if (byName.empty()) {
    const Interval* following = nullptr;
    for (const auto& interval : remote)
      if (interval.start >= end - widening && interval.start - end <= followingReach &&
          (!following || interval.start < following->start))
        following = &interval;
    if (!following) return lone ? Speaker::custom(*lone) : Speaker::unknown();
    if (RosterNameNormalizer::isPlaceholder(following->name)) return Speaker::unknown();
    return Speaker::custom(following->name);
  }

  std::vector<std::pair<std::string, double>> pairs(byName.begin(), byName.end());  // by name already
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  auto latestStart = [&](const std::string& name) {
    double latest = -std::numeric_limits<double>::infinity();
    for (const auto& interval : remote)
      if (interval.name == name && interval.start < end + widening) latest = std::max(latest, interval.start);
    return latest;
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < pairs.size(); ++i)
    if (pairs[best].second - pairs[i].second <= nearTie && latestStart(pairs[i].first) > latestStart(pairs[best].first))
      best = i;
  double total = 0;
  for (const auto& pair : pairs) total += pair.second;
  const auto& [name, seconds] = pairs[best];
  if (seconds >= std::min(0.45, 0.8 * span) && seconds / span >= 0.35 && seconds / total >= 0.6 &&
      !RosterNameNormalizer::isPlaceholder(name))
    return Speaker::custom(name);
  if (lone && std::all_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == *lone; }))
    return Speaker::custom(*lone);
  return Speaker::unknown();
}

std::vector<RosterSpeakerAssignment::Turn> RosterSpeakerAssignment::turns(const std::vector<TimedWord>& words,
                                                                          const MeetingRosterTimeline& timeline,
                                                                          const std::optional<TrackLevels>& levels) {
  const auto selfNames = selfNamesOf(timeline);
  const auto remote = remoteIntervalsOf(timeline, selfNames, false);
  std::vector<Run<bool>> runs;
  for (const auto& word : words) {
    if (trimmedHorizontally(word.text).empty()) continue;
    const bool user = isUser(word.start, std::max(word.end, word.start + leastSpan), timeline, levels, selfNames);
    runs.push_back({user, {word}});
  }
  runs = folded(joined(std::move(runs)), userRunMinimum);

  std::vector<Turn> out;
  auto append = [&](const std::vector<Word>& runWords, const Speaker& speaker) {
    std::string text;
    for (const auto& word : runWords) text += word.text;
    const double runEnd = runWords.empty() ? 0 : runWords.back().end;
    if (!out.empty() && out.back().speaker == speaker) {
      out.back().end = runEnd;
      out.back().text += text;
    } else {
      out.push_back({runWords.empty() ? 0 : runWords.front().start, runEnd, std::move(text), speaker});
    }
  };
  for (const auto& run : runs) {
    if (run.key) {
      append(run.words, Speaker::user());
    } else {
      for (const auto& [part, speaker] : namedRemoteParts(run.words, timeline, selfNames, remote))
        append(part.words, speaker);
    }
  }
  for (auto& turn : out) turn.text = trimmedHorizontally(turn.text);
  return out;
}

std::vector<Speaker> RosterSpeakerAssignment::remoteWordSpeakers(const std::vector<TimedWord>& words,
                                                                 const MeetingRosterTimeline& timeline) {
  const auto selfNames = selfNamesOf(timeline);
  const auto remote = remoteIntervalsOf(timeline, selfNames, false);
  std::vector<Speaker> speakers;
  speakers.reserve(words.size());
  std::size_t groupStart = 0;
  for (std::size_t i = 1; i <= words.size(); ++i) {
    if (i < words.size() && !(words[i].start - words[i - 1].end > wordGroupGap)) continue;
    const std::vector<Word> group(words.begin() + static_cast<std::ptrdiff_t>(groupStart),
                                  words.begin() + static_cast<std::ptrdiff_t>(i));
    for (const auto& [part, speaker] : namedRemoteParts(group, timeline, selfNames, remote))
      speakers.insert(speakers.end(), part.words.size(), speaker);
    groupStart = i;
  }
  return speakers;
}

std::vector<Segment> RosterSpeakerAssignment::guardingShortSwitches(const std::vector<Segment>& segments,
                                                                    const MeetingRosterTimeline& timeline,
                                                                    const MeetingRosterConfiguration& configuration) {
  std::set<std::string> remoteNames;
  for (const auto& participant : timeline.remoteParticipants()) remoteNames.insert(participant.name);
  std::vector<Segment> out = segments;
  std::optional<std::pair<std::string, double>> memory;  // last accepted remote name and its run's end
  std::size_t i = 0;
  while (i < segments.size()) {
    const auto& first = segments[i];
    if (first.speaker.kind == Speaker::Kind::user) {
      memory.reset();
      ++i;
      continue;
    }
    if (first.speaker.kind != Speaker::Kind::custom || !remoteNames.contains(first.speaker.name)) {
      ++i;
      continue;
    }
    const std::string& name = first.speaker.name;
    std::size_t last = i;
    while (last + 1 < segments.size() && segments[last + 1].speaker == first.speaker &&
           segments[last + 1].start - segments[last].end <= configuration.shortSwitchMaxGap)
      ++last;
    const double runStart = first.start, runEnd = segments[last].end;
    const double duration = runEnd - runStart;
    bool accepted = !memory || memory->first == name || duration > configuration.shortSwitchMaxDuration ||
                    runStart - memory->second > configuration.shortSwitchMaxGap;
    if (!accepted) {
      std::vector<Interval> ofName;
      for (const auto& interval : timeline.speakingIntervals)
        if (interval.name == name) ofName.push_back(interval);
      const auto found = overlaps(runStart - widening, runEnd + widening, ofName);
      const double covered = std::min(found.contains(name) ? found.at(name) : 0.0, duration);
      accepted = covered >= 0.8 * std::max(duration, leastSpan);
    }
    if (accepted) {
      memory = {name, runEnd};
    } else {
      for (std::size_t k = i; k <= last; ++k) {
        Segment unnamed;
        unnamed.start = segments[k].start;
        unnamed.end = segments[k].end;
        unnamed.text = segments[k].text;
        unnamed.confidence = segments[k].confidence;
        unnamed.speaker = Speaker::unknown();
        out[k] = std::move(unnamed);
      }
    }
    i = last + 1;
  }
  return out;
}

}  // namespace murmory::ai
