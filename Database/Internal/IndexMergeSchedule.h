#pragma once
// When the background merges the full-text indexes' segments. A save adds a segment to each index
// it writes; left to the index itself, a save that crosses a fixed count of written pages also
// merges, tens of milliseconds on a large library. The indexes are told not to (automerge 0), and
// the maintenance thread merges in small steps instead: once the saves have paused, step after step
// while a step finds work, and while saves go on without a pause, one step at the latest every
// `longestUnmerged` after the last, so that no level of segments grows until a save must merge it
// at once. A step that finds nothing to merge ends the work until the next save.
//
// A value: not safe for concurrent use; the maintenance thread holds it under its own lock.
#include <chrono>
#include <algorithm>

namespace murmory::db {

class IndexMergeSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // `opened`: when the library was opened; an index may hold work from an earlier run, so a first
  // step falls due as though a save had been made then.
  IndexMergeSchedule(Clock::time_point opened, std::chrono::milliseconds quietAfterSave,
                     std::chrono::milliseconds longestUnmerged)
      : quietAfterSave_(quietAfterSave), longestUnmerged_(longestUnmerged), lastSave_(opened), unmergedSince_(opened) {}

  // A save (any commit but a merge step's own) was made at `now`.
  void saved(Clock::time_point now) {
    lastSave_ = now;
    if (unmergedSince_ == Clock::time_point::max()) unmergedSince_ = now;
  }

  // A step that began at `began` ended at `now`; `merged` is whether it found work. A save made
  // meanwhile may have added work it did not see.
  void stepped(bool merged, Clock::time_point began, Clock::time_point now) {
    if (merged || lastSave_ >= began) {
      unmergedSince_ = now;
    } else {
      unmergedSince_ = Clock::time_point::max();
    }
  }

  // When the next step is due; max while nothing waits to be merged.
  Clock::time_point due() const {
    if (unmergedSince_ == Clock::time_point::max()) return Clock::time_point::max();
    return std::min(lastSave_ + quietAfterSave_, unmergedSince_ + longestUnmerged_);
  }

 private:
  std::chrono::milliseconds quietAfterSave_;
  std::chrono::milliseconds longestUnmerged_;
  Clock::time_point lastSave_;
  Clock::time_point unmergedSince_;  // since when work may wait; max when a step found none
};

}  // namespace murmory::db
