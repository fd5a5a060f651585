#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

using Span = VoiceLearningSpans::Span;

// One step above the double 0.3: the complement of the room threshold as the doubles compute it.
constexpr double remoteMaxShare = 1.0 - 0.7;
constexpr double roomMinShare = 0.7;

std::string keyOrEmpty(std::string_view name) { return RosterNameNormalizer::nameKey(name).value_or(""); }

bool startsWith(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

bool isSamePersonAsUser(std::string_view name, const std::vector<std::string>& userNames) {
  for (const auto& userName : userNames)
    if (RosterNameNormalizer::isSamePerson(name, userName, MeetingRosterConfiguration::standard)) return true;
  return false;
}

double totalLength(const std::vector<Span>& spans) {
  double total = 0;
  for (const auto& s : spans) total += s.length();
  return total;
}

// Keeps the longest candidates; nothing when they fall short of the least total.
std::optional<std::vector<Span>> finish(const std::vector<Span>& candidates,
                                        const VoiceProfileConfiguration& configuration) {
  auto kept = VoiceLearningSpans::longest(candidates, configuration.maxLearnSpansPerPerson);
  if (kept.empty()) {
    if (configuration.minLearnTotalSeconds <= 0) return kept;
    return std::nullopt;
  }
  if (totalLength(kept) < configuration.minLearnTotalSeconds) return std::nullopt;
  return kept;
}

std::vector<Span> finishedList(const std::vector<Span>& candidates, const VoiceProfileConfiguration& configuration) {
  return finish(candidates, configuration).value_or(std::vector<Span>{});
}

// Frame range [first, end) of a span, checked before any integer conversion.
std::optional<std::pair<std::size_t, std::size_t>> frameRange(const Span& span, double frameDuration,
                                                              std::size_t count) {
  if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return std::nullopt;
  double first = std::trunc(span.start / frameDuration);
  double last = std::ceil(span.end / frameDuration);
  if (std::isnan(first) || std::isnan(last)) return std::nullopt;
  first = std::max(first, 0.0);
  last = std::min(last, static_cast<double>(count));
  if (!(last > first)) return std::nullopt;
  return std::pair{static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

}  // namespace

bool VoiceLearningSpans::isRemoteSpeech(const Span& span, const TrackLevels& levels) {
  auto share = RosterSpeakerAssignment::microphoneShare(span.start, span.end, levels);
  return share && *share <= remoteMaxShare;
}

bool VoiceLearningSpans::isRoomSpeech(const Span& span, const TrackLevels& levels) {
  auto share = RosterSpeakerAssignment::microphoneShare(span.start, span.end, levels);
  return share && *share >= roomMinShare;
}

std::vector<Span> VoiceLearningSpans::longest(const std::vector<Span>& spans, std::int64_t limit) {
  std::vector<Span> kept = spans;
  if (limit < 0) {
    kept.clear();
  } else if (static_cast<std::uint64_t>(limit) < spans.size()) {
    std::stable_sort(kept.begin(), kept.end(), [](const Span& a, const Span& b) { return a.length() > b.length(); });
    kept.resize(static_cast<std::size_t>(limit));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  return kept;
}

std::vector<Span> VoiceLearningSpans::subtracting(const std::vector<MeetingRosterTimeline::SpeakingInterval>& intervals,
                                                  const Span& span) {
  std::vector<Span> pieces{span};
  for (const auto& interval : intervals) {
    if (!(span.start < interval.end && interval.start < span.end)) continue;
    std::vector<Span> next;
    for (const auto& piece : pieces) {
      if (!(piece.start < interval.end && interval.start < piece.end)) {
        next.push_back(piece);
        continue;
      }
      if (piece.start < interval.start) next.push_back({piece.start, interval.start});
      if (interval.end < piece.end) next.push_back({interval.end, piece.end});
    }
    pieces = std::move(next);
  }
  return pieces;
}

std::set<std::string> VoiceLearningSpans::selfKeys(const std::vector<std::string>& userNames) {
  std::set<std::string> keys;
  for (const auto& name : userNames)
    if (auto key = RosterNameNormalizer::nameKey(name); key && !key->empty()) keys.insert(*key);
  if (auto you = RosterNameNormalizer::nameKey("you"); you && !you->empty()) keys.insert(*you);
  return keys;
}

std::vector<VoiceLearningSpans::Person> VoiceLearningSpans::fromRoster(const MeetingRosterTimeline& timeline,
                                                                       const std::optional<TrackLevels>& levels,
                                                                       const std::vector<std::string>& userNames,
                                                                       const VoiceProfileConfiguration& configuration) {
  std::vector<Person> persons;
  if (!timeline.namesSpeakers() || !levels) return persons;
  std::map<std::string, int> keyCounts;
  for (const auto& p : timeline.participants)
    if (auto key = keyOrEmpty(p.name); !key.empty()) ++keyCounts[key];
  const auto userKeys = selfKeys(userNames);
  for (const auto& participant : timeline.participants) {
    const std::string key = keyOrEmpty(participant.name);
    if (participant.isSelf || participant.isPhone || RosterNameNormalizer::isPlaceholder(participant.name) ||
        key.empty() || keyCounts[key] > 1 || userKeys.contains(key) ||
        isSamePersonAsUser(participant.name, userNames))
      continue;
    std::vector<MeetingRosterTimeline::SpeakingInterval> others;
    std::vector<Span> own;
    for (const auto& interval : timeline.speakingIntervals) {
      if (!(interval.start < interval.end)) continue;
      if (interval.name == participant.name)
        own.push_back({interval.start, interval.end});
      else
        others.push_back(interval);
    }
    std::vector<Span> candidates;
    for (const auto& span : own)
      for (const auto& piece : subtracting(others, span))
        if (piece.length() >= configuration.minLearnSpanSeconds && isRemoteSpeech(piece, *levels))
          candidates.push_back(piece);
    if (auto spans = finish(candidates, configuration)) persons.push_back({participant.name, key, std::move(*spans)});
  }
  return persons;
}

std::optional<VoiceLearningSpans::Person> VoiceLearningSpans::fromLoneRemote(
    const MeetingRosterTimeline& timeline, const std::vector<Segment>& segments,
    const std::optional<TrackLevels>& levels, const std::vector<std::string>& userNames,
    const VoiceProfileConfiguration& configuration) {
  if (!timeline.namesSpeakers() || !levels) return std::nullopt;
  std::set<std::string> selfNames;
  for (const auto& p : timeline.participants)
    if (p.isSelf) selfNames.insert(p.name);
  const auto userKeys = selfKeys(userNames);
  std::vector<const MeetingRosterTimeline::Participant*> candidates;
  for (const auto& p : timeline.participants) {
    if (p.isSelf || selfNames.contains(p.name)) continue;
    auto key = keyOrEmpty(p.name);
    if (!key.empty() && userKeys.contains(key)) continue;
    if (isSamePersonAsUser(p.name, userNames)) continue;
    candidates.push_back(&p);
  }
  if (candidates.size() != 1) return std::nullopt;
  const auto& lone = *candidates.front();
  const std::string loneKey = keyOrEmpty(lone.name);
  if (lone.isPhone || RosterNameNormalizer::isPlaceholder(lone.name) || loneKey.empty()) return std::nullopt;
  auto isSomeoneElse = [&](const std::string& name) {
    if (name == lone.name || selfNames.contains(name)) return false;
    auto key = keyOrEmpty(name);
    if (!key.empty() && userKeys.contains(key)) return false;
    return !isSamePersonAsUser(name, userNames);
  };
  for (const auto& e : timeline.events)
    if (isSomeoneElse(e.name)) return std::nullopt;
  for (const auto& s : timeline.speakingIntervals)
    if (isSomeoneElse(s.name)) return std::nullopt;
  for (const auto& s : timeline.speakingIntervals)
    if (s.name == lone.name) return std::nullopt;
  std::vector<Span> spans;
  for (const auto& line : segments) {
    if (line.nameSource != std::optional<std::string>("roster")) continue;
    if (line.channel && *line.channel == 0) continue;
    auto key = keyOrEmpty(line.speaker);
    if (key.empty() || key != loneKey) continue;
    Span span{line.startTime, line.endTime};
    if (span.length() >= configuration.minLearnSpanSeconds && isRemoteSpeech(span, *levels)) spans.push_back(span);
  }
  auto finished = finish(spans, configuration);
  if (!finished) return std::nullopt;
  return Person{lone.name, loneKey, std::move(*finished)};
}

std::vector<Span> VoiceLearningSpans::fromRename(const std::vector<Segment>& lines,
                                                 const std::optional<TrackLevels>& levels,
                                                 const VoiceProfileConfiguration& configuration) {
  if (!levels) return {};
  std::vector<Span> candidates;
  for (const auto& line : lines) {
    if (line.channel && *line.channel == 0) continue;
    Span span{line.startTime, line.endTime};
    if (span.length() >= configuration.minLearnSpanSeconds && isRemoteSpeech(span, *levels)) candidates.push_back(span);
  }
  return finishedList(candidates, configuration);
}

std::vector<Span> VoiceLearningSpans::fromRoomRename(const std::vector<Segment>& lines,
                                                     const std::optional<TrackLevels>& levels,
                                                     const VoiceProfileConfiguration& configuration) {
  if (!levels) return {};
  std::vector<Span> candidates;
  for (const auto& line : lines) {
    if (!isRoomLine(line)) continue;
    Span span{line.startTime, line.endTime};
    if (span.length() >= configuration.minLearnSpanSeconds && isRoomSpeech(span, *levels)) candidates.push_back(span);
  }
  return finishedList(candidates, configuration);
}

bool VoiceLearningSpans::isRoomLine(const Segment& line) {
  return line.channel && *line.channel == 0 && startsWith(line.speakerId, roomSpeakerIdPrefix);
}

std::optional<std::int64_t> VoiceLearningSpans::dominantMicCluster(const std::vector<MicSpeech>& speech,
                                                                   const VoiceProfileConfiguration& configuration) {
  std::map<std::int64_t, double> sums;
  for (const auto& entry : speech)
    if (entry.start < entry.end) sums[entry.cluster] += entry.end - entry.start;
  double total = 0;
  for (const auto& [cluster, sum] : sums) total += sum;
  if (!(total > 0)) return std::nullopt;
  // Map order is ascending, so a strict comparison leaves ties with the smaller number.
  auto best = sums.begin();
  for (auto it = sums.begin(); it != sums.end(); ++it)
    if (it->second > best->second) best = it;
  if (best->second / total < configuration.selfDominantShare) return std::nullopt;
  return best->first;
}

std::vector<Span> VoiceLearningSpans::micOnlyPieces(const Span& span, const TrackLevels& levels) {
  const std::size_t n = std::min(levels.microphoneDB.size(), levels.systemDB.size());
  if (n == 0) return {};
  auto range = frameRange(span, levels.frameDuration, n);
  if (!range) return {};
  auto isMicOnly = [&](std::size_t i) {
    double m = std::pow(10.0, static_cast<double>(levels.microphoneDB[i]) / 10.0);
    double s = std::pow(10.0, static_cast<double>(levels.systemDB[i]) / 10.0);
    return m + s > 0 && m / (m + s) >= 0.7;
  };
  std::vector<Span> pieces;
  auto emit = [&](std::size_t a, std::size_t b) {
    Span piece{std::max(span.start, static_cast<double>(a) * levels.frameDuration),
               std::min(span.end, static_cast<double>(b) * levels.frameDuration)};
    if (piece.start < piece.end) pieces.push_back(piece);
  };
  std::optional<std::size_t> runStart;
  for (std::size_t i = range->first; i < range->second; ++i) {
    if (isMicOnly(i)) {
      if (!runStart) runStart = i;
    } else if (runStart) {
      emit(*runStart, i);
      runStart.reset();
    }
  }
  if (runStart) emit(*runStart, range->second);
  return pieces;
}

std::vector<Span> VoiceLearningSpans::fromMicSelf(const std::vector<MicSpeech>& speech,
                                                  const std::optional<TrackLevels>& levels,
                                                  const VoiceProfileConfiguration& configuration) {
  if (!levels) return {};
  auto cluster = dominantMicCluster(speech, configuration);
  if (!cluster) return {};
  std::vector<Span> candidates;
  for (const auto& entry : speech) {
    if (entry.cluster != *cluster || !(entry.start < entry.end)) continue;
    for (const auto& piece : micOnlyPieces({entry.start, entry.end}, *levels)) {
      if (piece.length() < configuration.minLearnSpanSeconds) continue;
      auto share = RosterSpeakerAssignment::microphoneShare(piece.start, piece.end, *levels);
      if (share && *share >= configuration.selfMinMicShare) candidates.push_back(piece);
    }
  }
  return finishedList(candidates, configuration);
}

std::vector<VoiceLearningSpans::ClusterSpans> VoiceLearningSpans::clusterSpans(
    const std::vector<Segment>& lines, const std::optional<TrackLevels>& levels,
    const VoiceProfileConfiguration& configuration) {
  if (!levels) return {};
  std::map<std::string, std::vector<const Segment*>> groups;  // plain string order
  std::set<std::string> excluded;
  for (const auto& line : lines) {
    const bool unnamedOrMachine = !line.nameSource || *line.nameSource == "voice" || *line.nameSource == "llm";
    if (unnamedOrMachine && (startsWith(line.speakerId, "remote_") || startsWith(line.speakerId, roomSpeakerIdPrefix))) {
      groups[*line.speakerId].push_back(&line);
    } else if (line.nameSource == std::optional<std::string>("llm") && !keyOrEmpty(line.speaker).empty()) {
      groups["llm:" + keyOrEmpty(line.speaker)].push_back(&line);
    } else if (line.speakerId && line.nameSource && !line.nameSource->empty() && *line.nameSource != "voice" &&
               *line.nameSource != "llm") {
      excluded.insert(*line.speakerId);
    }
  }
  std::vector<ClusterSpans> result;
  for (const auto& [key, group] : groups) {
    if (excluded.contains(key)) continue;
    const bool room = key.starts_with(roomSpeakerIdPrefix);
    std::vector<Span> candidates;
    for (const auto* line : group) {
      Span span{line->startTime, line->endTime};
      if (span.length() < configuration.minLearnSpanSeconds) continue;
      if (room ? isRoomSpeech(span, *levels) : isRemoteSpeech(span, *levels)) candidates.push_back(span);
    }
    if (auto spans = finish(candidates, configuration))
      result.push_back({key, room ? Track::mic : Track::call, std::move(*spans)});
  }
  return result;
}

std::optional<VoiceLearningSpans::LearnedVoice> VoiceLearningSpans::learnedVoice(
    const std::vector<std::vector<float>>& embeddings, const std::vector<Span>& spans,
    const VoiceProfileConfiguration& configuration) {
  struct Sample {
    std::vector<float> vector;
    Span span;
  };
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < std::min(embeddings.size(), spans.size()); ++i)
    if (auto unit = VoiceEmbedding::normalized(embeddings[i])) samples.push_back({std::move(*unit), spans[i]});
  std::vector<std::vector<float>> all;
  for (const auto& s : samples) all.push_back(s.vector);
  auto firstMean = VoiceEmbedding::mean(all);
  if (!firstMean) return std::nullopt;
  auto centroid = VoiceEmbedding::normalized(*firstMean);
  if (!centroid) return std::nullopt;
  std::vector<const Sample*> kept;
  double keptSeconds = 0, allSeconds = 0;
  for (const auto& s : samples) {
    allSeconds += s.span.length();
    if (VoiceEmbedding::cosine(s.vector, *centroid) >= configuration.spanOutlierSimilarity) {
      kept.push_back(&s);
      keptSeconds += s.span.length();
    }
  }
  if (!(keptSeconds >= configuration.minLearnTotalSeconds)) return std::nullopt;
  std::vector<std::vector<float>> keptVectors;
  for (const auto* s : kept) keptVectors.push_back(s->vector);
  auto keptMean = VoiceEmbedding::mean(keptVectors);
  if (!keptMean) return std::nullopt;
  auto embedding = VoiceEmbedding::normalized(*keptMean);
  if (!embedding) return std::nullopt;
  LearnedVoice voice;
  voice.embedding = std::move(*embedding);
  voice.speechSeconds = keptSeconds;
  if (embeddings.size() == spans.size()) {
    const Sample* best = nullptr;
    for (const auto* s : kept)
      if (!best || s->span.length() > best->span.length()) best = s;
    if (best) voice.longestSpan = best->span;
  }
  voice.consistentShare = allSeconds > 0 ? keptSeconds / allSeconds : 0;
  return voice;
}

bool VoiceLearningSpans::isConsistent(const std::vector<float>& embedding, const std::vector<std::vector<float>>& stored,
                                      const VoiceProfileConfiguration& configuration) {
  std::vector<std::vector<float>> units;
  for (const auto& e : stored)
    if (auto unit = VoiceEmbedding::normalized(e)) units.push_back(std::move(*unit));
  auto meanVector = VoiceEmbedding::mean(units);
  if (!meanVector) return true;
  auto centroid = VoiceEmbedding::normalized(*meanVector);
  if (!centroid) return true;
  return VoiceEmbedding::cosine(embedding, *centroid) >= configuration.sameNameConsistency;
}

bool VoiceLearningSpans::isUnlearnableName(std::string_view rawName, const std::vector<std::string>& userNames) {
  const std::string name = platform::unicode::trim(rawName);
  const std::string key = keyOrEmpty(name);
  if (key.empty()) return true;
  if (selfKeys(userNames).contains(key)) return true;
  if (isSamePersonAsUser(name, userNames)) return true;
  if (RosterNameNormalizer::isPlaceholder(name)) return true;
  // "^(Speaker|Unknown Speaker) \d+$" without regard to case.
  const std::u32string points = platform::unicode::toCodePoints(name);
  for (std::u32string_view prefix : {std::u32string_view(U"speaker "), std::u32string_view(U"unknown speaker ")}) {
    if (points.size() <= prefix.size()) continue;
    std::u32string head = platform::unicode::toCodePoints(platform::unicode::foldCase(platform::unicode::fromCodePoints(points.substr(0, prefix.size()))));
    if (head != prefix) continue;
    bool digits = true;
    for (std::size_t i = prefix.size(); i < points.size(); ++i)
      if (!platform::unicode::isDigit(points[i])) digits = false;
    if (digits) return true;
  }
  return platform::unicode::foldCase(name) == "unknown";
}

}  // namespace murmory::ai
