#include "Intelligence/MeetingRoster/RosterSpeakerAttribution.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>

namespace murmory::ai {

using Segment = TranscriptionEngine::Segment;
using Speaker = TranscriptionEngine::Speaker;

namespace {

// The name with the most seconds; equal seconds go to the name that sorts first.
std::optional<std::pair<std::string, double>> bestOf(const std::map<std::string, double>& seconds) {
  std::optional<std::pair<std::string, double>> best;
  for (const auto& [name, value] : seconds)
    if (!best || value > best->second) best = {name, value};
  return best;
}

double sumOf(const std::map<std::string, double>& seconds) {
  double total = 0;
  for (const auto& entry : seconds) total += entry.second;
  return total;
}

}  // namespace

std::map<std::string, double> RosterSpeakerAttribution::overlaps(const Segment& segment,
                                                                 const IntervalsByName& intervals) {
  std::map<std::string, double> result;
  for (const auto& [name, list] : intervals) {
    double sum = 0;
    for (const auto& interval : list) {
      const double overlap = std::min(interval.end, segment.end) - std::max(interval.start, segment.start);
      if (overlap > 0) sum += overlap;
    }
    if (sum > 0) result[name] = sum;
  }
  return result;
}

std::vector<Segment> RosterSpeakerAttribution::attribute(const std::vector<Segment>& segments,
                                                         const MeetingRosterTimeline& timeline,
                                                         const MeetingRosterConfiguration& configuration) {
  std::set<std::string> selfNames;
  for (const auto& participant : timeline.participants)
    if (participant.isSelf) selfNames.insert(participant.name);
  IntervalsByName remoteIntervals;
  for (const auto& interval : timeline.speakingIntervals)
    if (!selfNames.contains(interval.name) && interval.start < interval.end)
      remoteIntervals[interval.name].push_back(interval);

  std::map<std::int64_t, double> spoken;
  std::map<std::int64_t, std::map<std::string, double>> clusterOverlap;
  for (const auto& segment : segments) {
    if (segment.speaker.kind != Speaker::Kind::remote) continue;
    const auto n = segment.speaker.index;
    const double length = segment.end - segment.start;
    spoken[n] += length > 0 ? length : 0;
    auto& overlapOfCluster = clusterOverlap[n];
    for (const auto& [name, seconds] : overlaps(segment, remoteIntervals)) overlapOfCluster[name] += seconds;
  }

  std::map<std::int64_t, std::string> clusterNames;
  for (const auto& [n, byName] : clusterOverlap) {
    const double total = sumOf(byName);
    const double spokenSeconds = spoken[n];
    if (!(total > 0) || !(spokenSeconds > 0)) continue;
    const auto best = bestOf(byName);
    if (!best) continue;
    if (best->second >= configuration.clusterMinEvidence && best->second / total >= configuration.clusterMajorityShare &&
        best->second / spokenSeconds >= configuration.clusterMinSpokenShare)
      clusterNames[n] = best->first;
  }

  std::optional<std::string> loneRemote;
  {
    std::vector<std::string> remote;
    for (const auto& participant : timeline.remoteParticipants())
      if (!selfNames.contains(participant.name)) remote.push_back(participant.name);
    const bool anyPlaceholder =
        std::any_of(timeline.participants.begin(), timeline.participants.end(),
                    [](const auto& participant) { return RosterNameNormalizer::isPlaceholder(participant.name); });
    if (remote.size() == 1 && !anyPlaceholder &&
        std::all_of(remoteIntervals.begin(), remoteIntervals.end(),
                    [&](const auto& entry) { return entry.first == remote.front(); }))
      loneRemote = remote.front();
  }

  std::set<std::int64_t> clusters;
  for (const auto& segment : segments)
    if (segment.speaker.kind == Speaker::Kind::remote) clusters.insert(segment.speaker.index);
  const bool clusterMode = clusters.size() >= 2;

  std::vector<std::size_t> order(segments.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return segments[a].start < segments[b].start; });

  struct Last {
    double end = 0;
    std::optional<std::string> name;
  };
  std::optional<Last> last;
  std::vector<Segment> out = segments;
  for (const auto i : order) {
    const auto& segment = segments[i];
    const auto kind = segment.speaker.kind;
    if (kind != Speaker::Kind::remote && kind != Speaker::Kind::unknown) continue;
    const double duration = segment.end - segment.start;
    std::optional<std::pair<std::string, double>> best;
    if (duration > 0) best = bestOf(overlaps(segment, remoteIntervals));

    auto guardPasses = [&](const std::string& name) {
      return duration > configuration.shortSwitchMaxDuration || !last || !last->name || *last->name == name ||
             segment.start - last->end > configuration.shortSwitchMaxGap;
    };
    std::optional<std::string> candidate;
    const bool isRemote = kind == Speaker::Kind::remote;
    const auto clusterName = isRemote ? clusterNames.find(segment.speaker.index) : clusterNames.end();
    if (isRemote && clusterMode) {
      const auto& byName = clusterOverlap[segment.speaker.index];
      const double clusterTotal = sumOf(byName);
      if (clusterName != clusterNames.end()) {
        candidate = clusterName->second;
      } else if (best && best->second >= duration * configuration.segmentOverrideMinCoverage && clusterTotal > 0 &&
                 (byName.contains(best->first) ? byName.at(best->first) : 0.0) / clusterTotal >=
                     configuration.segmentOverrideMinClusterShare) {
        if (guardPasses(best->first)) candidate = best->first;
      } else {
        candidate = loneRemote;
      }
    } else {
      if (best && best->second >= duration * configuration.segmentMinOverlapShare) {
        if (guardPasses(best->first)) candidate = best->first;
      } else if (clusterName != clusterNames.end()) {
        candidate = clusterName->second;
      } else {
        candidate = loneRemote;
      }
    }

    if (candidate && !RosterNameNormalizer::isPlaceholder(*candidate)) {
      Segment named;
      named.start = segment.start;
      named.end = segment.end;
      named.text = segment.text;
      named.confidence = segment.confidence;
      named.speaker = Speaker::custom(*candidate);
      out[i] = std::move(named);
      last = Last{segment.end, candidate};
    } else {
      last = Last{segment.end, std::nullopt};
    }
  }
  return out;
}

}  // namespace murmory::ai
