#pragma once
// What a library sweep does with each recording: queue an indexing job (and which), count it as
// skipped (and why), or leave it alone. A pure computation over what the sweep read; the same inputs
// always give the same plan.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Database/FrameIndexRecords.h"
#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"

namespace murmory::ai {

enum class FrameIndexSweep { launch, allLocal, rebuildAll, visualCatchUp };
// "launch", "index-all", "rebuild-all", "visual catch-up".
std::string_view logName(FrameIndexSweep sweep);

struct FrameIndexPlanner {
  struct Recording {
    std::int64_t id = 0;
    platform::Date date;
    bool operator==(const Recording&) const = default;
  };

  enum class Skip { videoNotLocal, failed, cancelled, outsideWindow };
  static constexpr Skip allSkips[] = {Skip::videoNotLocal, Skip::failed, Skip::cancelled, Skip::outsideWindow};
  static std::string_view rawValue(Skip skip);
  static std::optional<Skip> skip(std::string_view rawValue);

  // Ordered by value: resume < rebuild < visual < index.
  enum class Group : int { resume = 0, rebuild = 1, visual = 2, index = 3 };
  static std::optional<Group> group(int rawValue);
  // newRecording: resume; else visualOnly: visual; else a reset: rebuild; else index.
  static Group groupOf(FrameIndexOrigin origin, FrameIndexJobKind kind, bool reset);

  struct Job {
    std::int64_t recordingId = 0;
    FrameIndexJobKind kind = FrameIndexJobKind::full;
    FrameIndexOrigin origin = FrameIndexOrigin::backfill;
    bool reset = false;
    int failedAttempts = 0;
    int attemptLimit = 1;
    bool operator==(const Job&) const = default;
  };

  struct Plan {
    std::vector<Job> jobs;          // in queueing order
    std::map<Skip, int> skipped;    // reasons that occurred
    int skippedCount() const;
  };

  static Plan plan(FrameIndexSweep sweep, const std::vector<db::FrameIndexState>& states,
                   const std::vector<Recording>& recordings, const std::unordered_map<std::int64_t, VideoFileState>& videos,
                   const std::set<std::int64_t>& failedThisSession, const std::optional<std::string>& currentModelID,
                   const FrameIndexingConfiguration& configuration, platform::Date now);
};

}  // namespace murmory::ai
