#include "Intelligence/Search/UnifiedSearchVisualMerge.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "Intelligence/Search/UnifiedSearchFusion.h"

namespace murmory::ai {

MomentHit UnifiedSearchVisualMerge::visualMoment(const FrameSearchResult& result, std::optional<double> lead,
                                                 std::int64_t position, const UnifiedSearchConfiguration& configuration) {
  const double start = RecordingClock::audioTimeFromVideoMs(result.timeMs, lead);
  const double end = std::max(RecordingClock::audioTimeFromVideoMs(result.endTimeMs, lead), start);
  FrameTextSnippet snippet = result.reason.kind != FrameMatchReason::Kind::visual && result.reason.snippet
                                 ? *result.reason.snippet
                                 : FrameTextSnippet::parse("");
  return MomentHit("frame-" + std::to_string(result.recordingId) + "-" + std::to_string(result.timeMs),
                   result.recordingId, MomentSource::frame, start, end, std::move(snippet), std::nullopt, std::nullopt,
                   configuration.frameWeight / (configuration.rrfK + static_cast<double>(position)), std::nullopt, {});
}

namespace {

bool covers(const MomentHit& moment, double t) {
  if (moment.audioTime <= t && t <= moment.audioEndTime) return true;
  return std::any_of(moment.showings.begin(), moment.showings.end(),
                     [t](const ClosedRange& showing) { return showing.lower <= t && t <= showing.upper; });
}

}  // namespace

UnifiedSearchResults UnifiedSearchVisualMerge::merge(const UnifiedSearchResults& results,
                                                     const std::vector<MomentHit>& visual, bool keepingOrder,
                                                     const UnifiedSearchConfiguration& configuration) {
  std::map<std::int64_t, std::vector<MomentHit>> byRecording;
  for (const auto& moment : visual) byRecording[moment.recordingId].push_back(moment);

  UnifiedSearchResults merged = results;
  for (auto& group : merged.groups) {
    const auto found = byRecording.find(group.recordingId);
    if (found == byRecording.end()) continue;
    auto frames = found->second;
    std::stable_sort(frames.begin(), frames.end(), UnifiedSearchFusion::momentPrecedes);
    for (const auto& frame : frames) {
      const double t = frame.audioTime;
      auto& moments = group.moments;
      auto target = std::find_if(moments.begin(), moments.end(), [t](const MomentHit& m) { return covers(m, t); });
      if (target == moments.end()) {
        target = std::find_if(moments.begin(), moments.end(), [&](const MomentHit& m) {
          return m.source == MomentSource::frame && std::abs(m.audioTime - t) < configuration.frameCollapseWindow;
        });
      }
      if (target != moments.end()) {
        target->score += frame.score;
      } else if (configuration.momentsPerRecording >= 0 &&
                 static_cast<std::int64_t>(moments.size()) < configuration.momentsPerRecording) {
        moments.push_back(frame);
      }
    }
    if (!keepingOrder) std::stable_sort(group.moments.begin(), group.moments.end(), UnifiedSearchFusion::momentPrecedes);
    group.score = 0;
    for (std::size_t i = 0; i < group.moments.size(); ++i)
      group.score = i == 0 ? group.moments[i].score : std::max(group.score, group.moments[i].score);
  }
  if (!keepingOrder) std::stable_sort(merged.groups.begin(), merged.groups.end(), UnifiedSearchFusion::recordingPrecedes);
  merged.visualApplied = true;
  return merged;
}

}  // namespace murmory::ai
