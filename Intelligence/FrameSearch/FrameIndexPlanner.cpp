#include "Intelligence/FrameSearch/FrameIndexPlanner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <unordered_set>

namespace murmory::ai {

using Phase = db::FrameIndexPhase;
using Planner = FrameIndexPlanner;

std::string_view logName(FrameIndexSweep sweep) {
  switch (sweep) {
    case FrameIndexSweep::launch: return "launch";
    case FrameIndexSweep::allLocal: return "index-all";
    case FrameIndexSweep::rebuildAll: return "rebuild-all";
    case FrameIndexSweep::visualCatchUp: return "visual catch-up";
  }
  return "launch";
}

std::string_view Planner::rawValue(Skip skip) {
  switch (skip) {
    case Skip::videoNotLocal: return "videoNotLocal";
    case Skip::failed: return "failed";
    case Skip::cancelled: return "cancelled";
    case Skip::outsideWindow: return "outsideWindow";
  }
  return "failed";
}

std::optional<Planner::Skip> Planner::skip(std::string_view text) {
  for (auto s : allSkips)
    if (rawValue(s) == text) return s;
  return std::nullopt;
}

std::optional<Planner::Group> Planner::group(int rawValue) {
  if (rawValue < 0 || rawValue > 3) return std::nullopt;
  return static_cast<Group>(rawValue);
}

Planner::Group Planner::groupOf(FrameIndexOrigin origin, FrameIndexJobKind kind, bool reset) {
  if (origin == FrameIndexOrigin::newRecording) return Group::resume;
  if (kind == FrameIndexJobKind::visualOnly) return Group::visual;
  return reset ? Group::rebuild : Group::index;
}

int Planner::Plan::skippedCount() const {
  int total = 0;
  for (const auto& [skip, count] : skipped) total += count;
  return total;
}

namespace {

struct Decision {
  enum class Kind { job, skip, nothing };
  Kind kind = Kind::nothing;
  Planner::Job job;
  Planner::Skip skip = Planner::Skip::failed;
  static Decision of(Planner::Job j) { return {Kind::job, j, {}}; }
  static Decision skipping(Planner::Skip s) { return {Kind::skip, {}, s}; }
};

struct Rules {
  FrameIndexSweep sweep;
  const std::optional<std::string>& currentModelID;
  const FrameIndexingConfiguration& configuration;
  int attemptLimit;

  Planner::Job make(std::int64_t id, FrameIndexJobKind kind, FrameIndexOrigin origin, bool reset, int failed, int limit) const {
    return {id, kind, origin, reset, failed, limit};
  }
  Decision rebuild(std::int64_t id) const { return Decision::of(make(id, FrameIndexJobKind::full, FrameIndexOrigin::backfill, true, 0, attemptLimit)); }

  Decision visual(const db::FrameIndexState& row) const {
    if (!currentModelID) return {};
    if (row.visualModelID == currentModelID) return {};
    return Decision::of(make(row.recordingId, FrameIndexJobKind::visualOnly, FrameIndexOrigin::backfill, false, 0, attemptLimit));
  }

  Decision decide(const db::FrameIndexState& row, const std::optional<VideoFileIdentity>& identity) const {
    const bool sameVideo = identity && identity->matches(VideoFileIdentity{row.videoSize, row.videoModificationTime});
    if (sweep == FrameIndexSweep::visualCatchUp) return row.phase == Phase::ready && sameVideo ? visual(row) : Decision{};
    if (row.pipelineVersion < configuration.pipelineVersion) return rebuild(row.recordingId);
    const bool interrupted = row.phase == Phase::pending || row.phase == Phase::indexing;
    if (sameVideo && interrupted)
      return Decision::of(make(row.recordingId, FrameIndexJobKind::full, FrameIndexOrigin::newRecording, false,
                               std::max(row.failureCount, 0), attemptLimit));
    if (sameVideo && row.phase == Phase::ready) return visual(row);
    if (interrupted || row.phase == Phase::ready) return rebuild(row.recordingId);
    if (row.phase == Phase::failed) {
      if (sweep == FrameIndexSweep::launch) return Decision::skipping(Planner::Skip::failed);
      return Decision::of(make(row.recordingId, FrameIndexJobKind::full, FrameIndexOrigin::backfill, false, 0, 1));
    }
    return Decision::skipping(Planner::Skip::cancelled);
  }
};

}  // namespace

Planner::Plan Planner::plan(FrameIndexSweep sweep, const std::vector<db::FrameIndexState>& states,
                            const std::vector<Recording>& recordings,
                            const std::unordered_map<std::int64_t, VideoFileState>& videos,
                            const std::set<std::int64_t>& failedThisSession, const std::optional<std::string>& currentModelID,
                            const FrameIndexingConfiguration& configuration, platform::Date now) {
  std::unordered_map<std::int64_t, const db::FrameIndexState*> rows;
  for (const auto& state : states) rows.emplace(state.recordingId, &state);
  std::vector<Recording> ordered;
  std::unordered_set<std::int64_t> seen;
  for (const auto& r : recordings)
    if (seen.insert(r.id).second) ordered.push_back(r);
  std::stable_sort(ordered.begin(), ordered.end(), [](const Recording& a, const Recording& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.id > b.id;
  });
  const int limit = static_cast<int>(std::clamp<std::int64_t>(configuration.maxJobAttempts, 1, 1 << 20));
  const Rules rules{sweep, currentModelID, configuration, limit};
  const auto window = std::chrono::duration<double>(std::isfinite(configuration.automaticBackfillWindow)
                                                        ? std::clamp(configuration.automaticBackfillWindow, -1e12, 1e12)
                                                        : 1e12);
  std::array<std::vector<Job>, 4> groups;
  Plan plan;
  for (const auto& recording : ordered) {
    const auto video = videos.find(recording.id);
    const VideoFileState state = video == videos.end() ? VideoFileState{} : video->second;
    std::optional<VideoFileIdentity> identity;
    if (state.kind != VideoFileState::Kind::missing) identity = state.identity;
    Decision decision;
    const auto row = rows.find(recording.id);
    if (sweep == FrameIndexSweep::rebuildAll) {
      decision = rules.rebuild(recording.id);
    } else if (row != rows.end()) {
      decision = rules.decide(*row->second, identity);
    } else if (sweep == FrameIndexSweep::launch) {
      if (failedThisSession.count(recording.id)) {
        decision = Decision::skipping(Skip::failed);
      } else if (std::chrono::duration<double>(now - recording.date) > window) {
        decision = Decision::skipping(Skip::outsideWindow);
      } else {
        decision = Decision::of({recording.id, FrameIndexJobKind::full, FrameIndexOrigin::backfill, false, 0, limit});
      }
    } else if (sweep == FrameIndexSweep::allLocal) {
      decision = Decision::of({recording.id, FrameIndexJobKind::full, FrameIndexOrigin::backfill, false, 0,
                               failedThisSession.count(recording.id) ? 1 : limit});
    }
    switch (decision.kind) {
      case Decision::Kind::job:
        if (state.kind != VideoFileState::Kind::local) {
          ++plan.skipped[Skip::videoNotLocal];
        } else {
          const auto g = groupOf(decision.job.origin, decision.job.kind, decision.job.reset);
          groups[static_cast<int>(g)].push_back(decision.job);
        }
        break;
      case Decision::Kind::skip: ++plan.skipped[decision.skip]; break;
      case Decision::Kind::nothing: break;
    }
  }
  for (auto& g : groups) plan.jobs.insert(plan.jobs.end(), g.begin(), g.end());
  return plan;
}

}  // namespace murmory::ai
