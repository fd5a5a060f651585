#include "Intelligence/MicSpeakerSplitter.h"

#include <algorithm>
#include <map>

#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"

namespace murmory::ai {

using Segment = TranscriptionEngine::Segment;
using Speaker = TranscriptionEngine::Speaker;
using RemoteVoice = SpeakerDiarizationEngine::RemoteVoice;

namespace {

double positiveLength(double start, double end) {
  const double length = end - start;
  return length > 0 ? length : 0;
}

Segment movedToRoom(const Segment& segment, std::int64_t number) {
  Segment moved;
  moved.start = segment.start;
  moved.end = segment.end;
  moved.text = segment.text;
  moved.confidence = segment.confidence;
  moved.speaker = Speaker::remote(number);
  moved.roomCluster = number;
  moved.diarizationCluster = number;
  return moved;
}

}  // namespace

std::string_view MicSpeakerSplitter::rawValue(Reason reason) {
  switch (reason) {
    case Reason::oneVoice: return "oneVoice";
    case Reason::selfUnmatched: return "selfUnmatched";
    case Reason::noLevels: return "noLevels";
    case Reason::merged: return "merged";
    case Reason::split: return "split";
  }
  return "";
}

std::optional<MicSpeakerSplitter::Reason> MicSpeakerSplitter::reasonFromRawValue(std::string_view raw) {
  for (auto reason : {Reason::oneVoice, Reason::selfUnmatched, Reason::noLevels, Reason::merged, Reason::split})
    if (rawValue(reason) == raw) return reason;
  return std::nullopt;
}

std::optional<double> MicSpeakerSplitter::micDominance(
    std::int64_t cluster, const std::vector<SpeakerDiarizationEngine::DiarizationSegment>& segments,
    const TrackLevels& levels) {
  double measured = 0, dominated = 0;
  for (const auto& segment : segments) {
    const bool belongs = cluster == -1 ? segment.isUser : !segment.isUser && segment.speakerIndex() == cluster;
    if (!belongs || !(segment.start < segment.end)) continue;
    const auto share = RosterSpeakerAssignment::microphoneShare(segment.start, segment.end, levels);
    if (!share) continue;
    const double length = segment.end - segment.start;
    measured += length;
    if (*share >= dominatedShare) dominated += length;
  }
  if (!(measured > 0)) return std::nullopt;
  return dominated / measured;
}

MicSpeakerSplitter::Decision MicSpeakerSplitter::decide(const DiarizationResult& microphone,
                                                        const std::optional<TrackLevels>& levels,
                                                        const std::optional<VoiceProfileMatcher::Profile>& selfProfile,
                                                        std::string_view modelId,
                                                        const VoiceProfileConfiguration& configuration) {
  std::map<std::int64_t, double> speech;
  double totalSpeech = 0;
  for (const auto& segment : microphone.segments) {
    const double length = positiveLength(segment.start, segment.end);
    speech[segment.speakerIndex()] += length;
    totalSpeech += length;
  }
  auto speechOf = [&](std::int64_t index) {
    const auto found = speech.find(index);
    return found == speech.end() ? 0.0 : found->second;
  };

  std::vector<const RemoteVoice*> usable;
  for (const auto& voice : microphone.remoteVoices)
    if (!voice.centroid.empty() && speechOf(voice.speakerIndex) > 0) usable.push_back(&voice);

  Decision decision;
  if (usable.size() < 2 || !(totalSpeech > 0)) {
    decision.reason = Reason::oneVoice;
    if (!usable.empty()) decision.selfCluster = usable.front()->speakerIndex;
    return decision;
  }

  std::vector<VoiceProfileMatcher::Sample> selfSamples;
  if (selfProfile)
    for (const auto& sample : selfProfile->samples)
      if (sample.modelId == modelId && !sample.embedding.empty()) selfSamples.push_back(sample);

  const std::size_t count = usable.size();
  std::vector<std::optional<float>> scores(count);
  std::vector<std::optional<double>> dominance(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& voice = *usable[i];
    if (!selfSamples.empty()) {
      VoiceProfileMatcher::Cluster cluster;
      cluster.key = voice.speakerIndex;
      cluster.centroid = voice.centroid;
      cluster.speechSeconds = speechOf(voice.speakerIndex);
      cluster.track = VoiceSampleTrack::mic;
      scores[i] = VoiceProfileMatcher::effectiveScore(cluster, selfSamples, configuration).score;
    }
    if (levels) dominance[i] = micDominance(voice.speakerIndex, microphone.segments, *levels);
  }
  auto report = [&](std::size_t i) {
    ClusterReport r;
    r.index = usable[i]->speakerIndex;
    r.speechSeconds = speechOf(r.index);
    r.share = r.speechSeconds / totalSpeech;
    r.selfProfileScore = scores[i];
    return r;
  };

  std::optional<std::size_t> self;
  if (selfSamples.empty()) {
    double bestProduct = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const double product = speechOf(usable[i]->speakerIndex) * dominance[i].value_or(1.0);
      const bool better = !self || product > bestProduct ||
                          (product == bestProduct && usable[i]->speakerIndex < usable[*self]->speakerIndex);
      if (better) {
        self = i;
        bestProduct = product;
      }
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      if (speechOf(usable[i]->speakerIndex) < configuration.minMatchSpeechSeconds) continue;
      if (!scores[i] || *scores[i] < configuration.acceptSimilarity) continue;
      if (!self || *scores[i] > *scores[*self]) self = i;
    }
    if (!self) {
      decision.reason = Reason::selfUnmatched;
      for (std::size_t i = 0; i < count; ++i) decision.clusters.push_back(report(i));
      std::stable_sort(decision.clusters.begin(), decision.clusters.end(),
                       [](const ClusterReport& a, const ClusterReport& b) { return a.index < b.index; });
      return decision;
    }
  }

  const auto& selfVector = usable[*self]->centroid;
  std::vector<std::size_t> room;
  for (std::size_t i = 0; i < count; ++i) {
    ClusterReport r = report(i);
    r.selfClusterSimilarity = VoiceEmbedding::cosine(usable[i]->centroid, selfVector);
    if (i == *self) {
      r.isSelf = true;
    } else {
      r.micDominance = dominance[i];
      r.isRoom = r.speechSeconds >= configuration.roomMinSpeechSeconds &&
                 r.share >= configuration.roomMinSpeechShare &&
                 r.selfClusterSimilarity < configuration.roomMaxSelfSimilarity &&
                 (!r.selfProfileScore || *r.selfProfileScore < configuration.acceptSimilarity) &&
                 dominance[i].value_or(0.0) >= configuration.roomMinMicDominance;
      if (r.isRoom) room.push_back(i);
    }
    decision.clusters.push_back(r);
  }
  std::stable_sort(room.begin(), room.end(), [&](std::size_t a, std::size_t b) {
    const double sa = speechOf(usable[a]->speakerIndex), sb = speechOf(usable[b]->speakerIndex);
    if (sa != sb) return sa > sb;
    return usable[a]->speakerIndex < usable[b]->speakerIndex;
  });
  for (auto i : room) decision.roomClusters.push_back(usable[i]->speakerIndex);
  std::stable_sort(decision.clusters.begin(), decision.clusters.end(),
                   [](const ClusterReport& a, const ClusterReport& b) { return a.index < b.index; });
  decision.reason = !room.empty() ? Reason::split : levels ? Reason::merged : Reason::noLevels;
  decision.selfCluster = usable[*self]->speakerIndex;
  return decision;
}

std::int64_t MicSpeakerSplitter::firstRoomIndex(const std::vector<Segment>& segments,
                                                const std::vector<RemoteVoice>& callVoices) {
  std::int64_t largest = -1;
  for (const auto& voice : callVoices) largest = std::max(largest, voice.speakerIndex);
  for (const auto& segment : segments) {
    if (segment.speaker.kind == Speaker::Kind::remote) largest = std::max(largest, segment.speaker.index);
    if (segment.voiceCluster) largest = std::max(largest, *segment.voiceCluster);
  }
  return largest + 1;
}

MicSpeakerSplitter::Applied MicSpeakerSplitter::apply(const Decision& decision, const std::vector<Segment>& segments,
                                                      const DiarizationResult& microphone, std::int64_t firstIndex) {
  Applied applied{segments, {}};
  if (decision.roomClusters.empty()) return applied;
  std::map<std::int64_t, std::int64_t> roomNumber;
  for (std::size_t i = 0; i < decision.roomClusters.size(); ++i)
    roomNumber.emplace(decision.roomClusters[i], firstIndex + static_cast<std::int64_t>(i));

  for (auto& segment : applied.segments) {
    if (segment.speaker.kind != Speaker::Kind::user || !(segment.start < segment.end)) continue;
    std::map<std::int64_t, double> overlap;
    double total = 0;
    for (const auto& mic : microphone.segments) {
      if (!(mic.start < segment.end && segment.start < mic.end)) continue;
      const double o = std::min(mic.end, segment.end) - std::max(mic.start, segment.start);
      overlap[mic.speakerIndex()] += o;
      total += o;
    }
    if (!(total > 0)) continue;
    auto best = overlap.begin();  // ascending numbers: the first of equal overlaps is the smaller
    for (auto it = overlap.begin(); it != overlap.end(); ++it)
      if (it->second > best->second) best = it;
    const auto room = roomNumber.find(best->first);
    if (best->second > total / 2 && room != roomNumber.end()) segment = movedToRoom(segment, room->second);
  }

  for (const auto& voice : microphone.remoteVoices) {
    const auto room = roomNumber.find(voice.speakerIndex);
    if (room == roomNumber.end()) continue;
    RemoteVoice moved{room->second, voice.centroid, voice.speechSeconds};
    for (const auto& r : decision.clusters)
      if (r.index == voice.speakerIndex) {
        moved.speechSeconds = r.speechSeconds;
        break;
      }
    applied.roomVoices.push_back(std::move(moved));
  }
  std::stable_sort(applied.roomVoices.begin(), applied.roomVoices.end(),
                   [](const RemoteVoice& a, const RemoteVoice& b) { return a.speakerIndex < b.speakerIndex; });
  return applied;
}

std::vector<Segment> MicSpeakerSplitter::splitByMicrophoneSpeakerNumbers(
    const std::vector<Segment>& segments, const std::vector<std::optional<std::int64_t>>& microphoneSpeakers,
    const VoiceProfileConfiguration& configuration) {
  if (segments.size() != microphoneSpeakers.size()) return segments;
  std::map<std::int64_t, double> speech;
  double total = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (segments[i].speaker.kind != Speaker::Kind::user || !microphoneSpeakers[i]) continue;
    const double length = positiveLength(segments[i].start, segments[i].end);
    speech[*microphoneSpeakers[i]] += length;
    total += length;
  }
  if (speech.size() < 2 || !(total > 0)) return segments;
  auto self = speech.begin();
  for (auto it = speech.begin(); it != speech.end(); ++it)
    if (it->second > self->second) self = it;

  std::map<std::int64_t, double> callOverlap;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    if (segment.speaker.kind != Speaker::Kind::user || !microphoneSpeakers[i]) continue;
    double largest = 0;
    for (const auto& other : segments) {
      if (other.speaker.kind == Speaker::Kind::user) continue;
      if (!(other.start < segment.end && segment.start < other.end)) continue;
      largest = std::max(largest, std::min(other.end, segment.end) - std::max(other.start, segment.start));
    }
    callOverlap[*microphoneSpeakers[i]] += largest;
  }

  std::vector<std::int64_t> room;
  for (const auto& [number, seconds] : speech) {
    if (number == self->first) continue;
    if (seconds >= configuration.roomMinSpeechSeconds && seconds / total >= configuration.roomMinSpeechShare &&
        1 - callOverlap[number] / seconds >= configuration.roomMinMicDominance)
      room.push_back(number);
  }
  if (room.empty()) return segments;
  std::stable_sort(room.begin(), room.end(), [&](std::int64_t a, std::int64_t b) {
    if (speech[a] != speech[b]) return speech[a] > speech[b];
    return a < b;
  });
  const std::int64_t first = firstRoomIndex(segments, {});
  std::map<std::int64_t, std::int64_t> roomNumber;
  for (std::size_t i = 0; i < room.size(); ++i) roomNumber.emplace(room[i], first + static_cast<std::int64_t>(i));

  std::vector<Segment> out = segments;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].speaker.kind != Speaker::Kind::user || !microphoneSpeakers[i]) continue;
    const auto found = roomNumber.find(*microphoneSpeakers[i]);
    if (found != roomNumber.end()) out[i] = movedToRoom(out[i], found->second);
  }
  return out;
}

std::vector<VoiceLearningSpans::MicSpeech> MicSpeakerSplitter::microphoneSpeech(const DiarizationResult& microphone) {
  std::vector<VoiceLearningSpans::MicSpeech> spans;
  for (const auto& segment : microphone.segments)
    if (segment.start < segment.end) spans.push_back({segment.speakerIndex(), segment.start, segment.end});
  return spans;
}

}  // namespace murmory::ai
